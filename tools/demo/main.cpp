// torvel-demo: the host that runs the library's main job end to end against the
// simulated conference, started in-process on loopback.
#include <cstdio>
#include <string>
#include <vector>

#include <torvel/version.h>

#include "road/faults.h"
#include "road/options.h"
#include "road/road.h"

int main(int argc, char** argv)
{
    demo::Options options;
    std::string error;
    if (!demo::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        std::fprintf(stderr, "torvel-demo: %s\n%s", error.c_str(), demo::kUsage);
        return 2;
    }
    if (options.help) {
        std::printf("torvel %s\n%s", TORVEL_VERSION_STRING, demo::kUsage);
        return 0;
    }
    if (options.listFaults) {
        std::fputs(demo::FaultList().c_str(), stdout);
        return 0;
    }
    if (!options.quiet) std::printf("torvel %s\n", TORVEL_VERSION_STRING);
    return demo::RunDemo(options, stdout);
}
