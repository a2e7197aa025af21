// The outside components' server library.
#include "platform/com/module.h"

KOA_COM_SERVER("KoaOutside", "{5E1F3A2C-7B4D-4C1E-9A8F-2D6B0C3E4F51}", "1.0")
