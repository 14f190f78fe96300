// The program an update test installs: started by a restart, it leaves a mark.
#include <cstdlib>
#include <fstream>

int main() {
    const char* mark = std::getenv("ORVANE_PAYLOAD_MARK");
    if (!mark) return 2;
    std::ofstream(mark) << "restarted into the new image\n";
    return 0;
}
