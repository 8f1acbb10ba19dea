#include <cstdio>

// The desktop shell (window, web view, command dispatch) is not built yet; the program only
// announces that, so the run entry point already works end to end.
int main() {
  std::puts("Kavro: the desktop shell is not available in this build yet.");
  return 0;
}
