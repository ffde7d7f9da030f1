// consumer.cpp - a C++ host of the installed header: its extern "C" block
// and macros serve C++ too, and the library's records sit in C++
// containers.  Checks a few entry points by name and the loaded version.
#include <cstdio>
#include <string>
#include <vector>

#include <vantrel.h>

int main() {
  std::vector<PORT_MUTEX *> mutexes;
  for (int i = 0; i < 3; ++i) mutexes.push_back(port_mutex_create(__FILE__, __LINE__));
  bool ok = true;
  for (PORT_MUTEX *mutex : mutexes) {
    ok = ok && port_mutex_lock(mutex) == 0 && port_mutex_lock(mutex) == 0;  // recursive
    ok = ok && port_mutex_unlock(mutex) == 0 && port_mutex_unlock(mutex) == 0;
    port_mutex_destroy(mutex);
    port_free(mutex);
  }
  const std::string check = "123456789";
  ok = ok && port_crc32(0, check.data(), static_cast<int>(check.size())) == 0xCBF43926u;  // the CRC-32 check value
  const std::string loaded = port_version()->text;
  ok = ok && loaded == VANTREL_VERSION_STRING && port_version()->number == VANTREL_VERSION_NUMBER;
  std::printf("consumer (C++) %s, vantrel %s\n", ok ? "ok" : "FAILED", loaded.c_str());
  return ok ? 0 : 1;
}
