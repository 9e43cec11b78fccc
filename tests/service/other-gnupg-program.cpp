// Stands in for another GnuPG installed over the first: it answers a version question as
// GnuPG 2.9.99 would and refuses everything else.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("gpg (GnuPG) 2.9.99\nlibgcrypt 1.10.1");
        return 0;
    }
    return 2;
}
