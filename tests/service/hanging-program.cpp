// Stands in for a gpg that never answers, whatever it is asked: it waits until it is killed.
#include <unistd.h>

int main() {
    for (;;) {
        ::pause();
    }
}
