#include "update/install_command.hpp"
