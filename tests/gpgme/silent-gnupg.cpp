// Stands in for a gpg that never tells its version: it notes each start, then waits until it is
// killed.

#include <fstream>
#include <unistd.h>

int main() {
    std::ofstream(ONDRIK_SILENT_GNUPG_RUNS, std::ios::app) << "run\n";
    for (;;) {
        ::pause();
    }
}
