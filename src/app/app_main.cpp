#include "app/app_main.h"

namespace mavrel::app {

int app_main(int, char**) { return 0; }

}  // namespace mavrel::app
