// The KoaPictureIO library's entry points and registration.
#include "platform/com/module.h"

KOA_COM_SERVER("KoaPictureIO", "{E3305D24-A207-4431-BC43-2C09A53CB9B6}", "1.0")
