// Prints what the network readers see, one "key=value" line each, so that a
// test can run it inside a private network namespace it has set up.
#include <cstdio>
#include <string>
#include <vector>

#include "device/net.hpp"

namespace {

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

}  // namespace

int main() {
  using namespace hallorn;
  std::printf("macs=%s\n", Join(GetMacAddrs()).c_str());
  std::printf("macs_eth0=%s\n", Join(GetMacAddrs("eth0")).c_str());
  std::printf("macs_nosuch=%s\n", Join(GetMacAddrs("nosuch")).c_str());
  std::printf("ips=%s\n", Join(GetIPs()).c_str());
  NetworkInfo info = GetNetworkInfo();
  std::printf("info=%s\n",
              Join({info.mac, info.ip, info.mask, info.gateway}).c_str());
  return 0;
}
