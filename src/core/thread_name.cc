#include "core/thread_name.h"

#include <pthread.h>

#include <cstring>

namespace portwarden::core {

void NameThisThread(const char* name) {
  char cut[16];
  std::strncpy(cut, name, sizeof cut - 1);
  cut[sizeof cut - 1] = '\0';
  (void)pthread_setname_np(pthread_self(), cut);
}

}  // namespace portwarden::core
