// Boost.JSON's compiled part, for builds that take the library from its
// headers alone (Windows, see the root CMakeLists.txt). Included once in
// the program.
#include <boost/json/src.hpp>
