#include "cmd/lifecycle.h"
