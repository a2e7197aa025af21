// Cdromcomm: the drive functions that bypass the disc writer, for a drive named by its device node:
// tray state and door, and the drive's region mask. The dialog that changes the drive's region is
// a window (windows/region_change.h).
#pragma once

#include <cstdint>
#include <string>

// 1 door open, 0 closed, -1 when the drive cannot be asked (an empty name among them).
int GetTrayState(const std::string& Drive);
void OpenTray(const std::string& Drive);
void CloseTray(const std::string& Drive);
// The drive's RPC region mask (a set bit forbids the region); 0 when it cannot be read.
std::uint8_t GetDriveRegionMask(const std::string& Drive);
