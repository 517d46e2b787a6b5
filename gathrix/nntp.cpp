#include "nntp.h"
// Placeholder until the server link lands.
