// torvel-demo: the host that runs the library's main job end to end. For now it only
// proves that a host links and loads libtorvel.
#include <cstdio>

#include <torvel/version.h>

int main()
{
    std::printf("torvel %s\n", TORVEL_VERSION_STRING);
    return 0;
}
