#pragma once

// xcb/xkb.h names a struct member `explicit`, a C++ keyword, so it does not
// compile as C++ as it is. Include it only through this header.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
