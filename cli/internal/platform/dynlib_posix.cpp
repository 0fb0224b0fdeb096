#include "cli/internal/platform/dynlib.h"

#include <dlfcn.h>

namespace zelk::platform {

namespace {
std::string loaderError() {
  const char* e = dlerror();
  return e ? e : "unknown error";
}
}  // namespace

Result<DynamicLibrary> DynamicLibrary::Open(const char* fileName) {
  dlerror();
  // Lazy binding: libcurl depends on some thirty libraries, a third of them
  // built without BIND_NOW; binding all their functions up front cost 2.6
  // million instructions per request, most of them never called.
  void* handle = dlopen(fileName, RTLD_LAZY | RTLD_LOCAL);
  if (!handle) return Error{"cannot load " + std::string(fileName) + ": " + loaderError()};
  return DynamicLibrary(handle, fileName);
}

Result<void*> DynamicLibrary::Symbol(const char* name) const {
  dlerror();
  void* sym = dlsym(handle_, name);
  if (!sym) return Error{"cannot find " + std::string(name) + " in " + fileName_ + ": " + loaderError()};
  return sym;
}

}  // namespace zelk::platform
