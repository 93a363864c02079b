#pragma once

// The root-relative forms behind SystemUtil's queries: the public operations call them
// with "/", tests with a fixture tree.

#include <sys/types.h>
#include <torvel/dvoutil/system_util.h>

#include <cstdint>
#include <string>
#include <vector>

#include "os/net_interfaces.h"

namespace dvoutil::detail {

CpuInfo cpuInfo(const std::string& root);
ComputerInfo computerInfo(const std::string& root);
DiskSpace diskSpace(const std::string& root);
MemoryStatus memoryStatus(const std::string& root);
OSVersion osVersion(const std::string& root, const std::string& kernelRelease);
void gpuInfo(const std::string& root, std::vector<std::string>& names, std::vector<uint32_t>& memoryMB,
             std::vector<uint64_t>* driverVersions);
// Logs each address it examines, as the live query does.
std::string macAddressOf(const dorn::os::NetworkInterfaces& interfaces, const std::string& address);
bool findHostProcess(const std::string& root, const std::string& host);
bool isPeerProcessValid(const std::string& root, const std::u16string& name, uint32_t processId, uid_t user);

}  // namespace dvoutil::detail
