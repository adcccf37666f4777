// The version of the installer and the packer: one number for both, since
// the packer writes what the installer of the same version reads.
#pragma once

constexpr char INSTALLER_VERSION[] = "1.0";
