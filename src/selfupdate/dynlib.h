// selfupdate: shared libraries opened at run time, so that the commands
// that never use them do not load them at start-up.
#ifndef TERVAK_SELFUPDATE_DYNLIB_H_
#define TERVAK_SELFUPDATE_DYNLIB_H_

#include <string>

#include "base/result.h"

namespace tervak::selfupdate {

// A library opened for the rest of the process (never closed: the
// libraries used here keep global state that does not survive unloading).
class DynamicLibrary {
 public:
  // dlopen with RTLD_NOW | RTLD_LOCAL; Windows: LoadLibraryExW from the
  // system folder alone (LOAD_LIBRARY_SEARCH_SYSTEM32), so no copy beside
  // us or on PATH is taken for it. Error: "load <name>: <dlerror>"
  // (Windows: the system's message).
  static base::Result<DynamicLibrary> Open(const std::string& name);

  // The address of `symbol`, cast to the function pointer type `*out`.
  // Error: "load <name>: <dlerror>" (Windows: the system's message).
  template <class F>
  base::Status Resolve(const char* symbol, F* out) const {
    ASSIGN_OR_RETURN(void* p, Symbol(symbol));
    *out = reinterpret_cast<F>(p);
    return base::Ok();
  }

 private:
  DynamicLibrary(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}
  base::Result<void*> Symbol(const char* symbol) const;

  std::string name_;
  void* handle_ = nullptr;
};

// The result of `load`, made by the first call and kept for the rest of
// the process, a failure too, so that every use reports the same error.
// Thread-safe; one result per `load` function.
template <class T, base::Result<T> (*load)()>
const base::Result<T>& LoadOnce() {
  // Never destroyed: what it holds points into libraries never closed.
  static const base::Result<T>* loaded = new base::Result<T>(load());
  return *loaded;
}

}  // namespace tervak::selfupdate

#endif  // TERVAK_SELFUPDATE_DYNLIB_H_
