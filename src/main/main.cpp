// Lumaret Web entry point. The window arrives with the shell; until then the
// program only reports that it was built.
#include <cstdio>

int main() {
    std::puts("Lumaret Web: built. The main window is not part of this build yet.");
    return 0;
}
