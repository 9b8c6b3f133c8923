/*
 * Opens shared libraries with dlopen and looks up their symbols with dlsym, turning failures into
 * "load <name>: ..." errors built from dlerror.
 */
#include "selfupdate/dynlib.h"

#include <dlfcn.h>

namespace tervak::selfupdate {
namespace {

std::string LastError() {
  const char* e = dlerror();
  return e != nullptr ? e : "unknown error";
}

}  // namespace

base::Result<DynamicLibrary> DynamicLibrary::Open(const std::string& name) {
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return base::Error("load " + name + ": " + LastError());
  return DynamicLibrary(name, handle);
}

base::Result<void*> DynamicLibrary::Symbol(const char* symbol) const {
  // Clears any earlier error so that LastError reports this lookup.
  dlerror();
  void* p = dlsym(handle_, symbol);
  if (p == nullptr) return base::Error("load " + name_ + ": " + LastError());
  return p;
}

}  // namespace tervak::selfupdate
