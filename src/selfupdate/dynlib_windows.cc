// DynamicLibrary on Windows: system DLLs only, from the system folder.
#include <windows.h>

#include "platform/windows_util.h"
#include "selfupdate/dynlib.h"

namespace tervak::selfupdate {

base::Result<DynamicLibrary> DynamicLibrary::Open(const std::string& name) {
  // The name is widened to UTF-16 for the wide API, and the search flag restricts loading to the
  // system folder.
  HMODULE handle = ::LoadLibraryExW(platform::windows::Widen(name).c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (handle == nullptr) return platform::windows::LastWindowsError("load " + name);
  return DynamicLibrary(name, reinterpret_cast<void*>(handle));
}

base::Result<void*> DynamicLibrary::Symbol(const char* symbol) const {
  // The result is cast back to void* so that Resolve can cast it to the caller's function type; a
  // missing symbol takes the system's message.
  FARPROC p = ::GetProcAddress(static_cast<HMODULE>(handle_), symbol);
  if (p == nullptr) return platform::windows::LastWindowsError("load " + name_);
  return reinterpret_cast<void*>(p);
}

}  // namespace tervak::selfupdate
