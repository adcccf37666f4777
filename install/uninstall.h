// The uninstall: what the installation record lists removed from the
// installation directory, then the record. --uninstall asks it of any
// installer of the product, and an uninstaller (the manifest word
// uninstaller NAME) asks nothing else. It keeps the run's rules: the lock,
// the incomplete-run marker, the screen and line mode, and a path is only
// ever removed beneath the directory, never through a link.
//
// What goes: every program file and link as the record lists it; a
// keep-section file only as installed (an edited one stays and is named,
// "Kept: PATH (changed since installed)"); a stamp's file only when empty;
// a path whose kind the user changed stays and is named; directories when
// they are empty, the deepest first; then the pin, the backup place of
// an update, the uninstaller, the marker and last the record. Killed
// half-way, the next uninstall finds the record and the marker and goes
// on: what is gone is passed over.
//
// The uninstaller is the stub (the installer file's image in front of its
// archive) with a package that only uninstalls: the product's words, the
// exec-uninstall commands and the uninstall-only word that names the
// package the installation was made of. An installation writes it in its
// last settle, as a program file the record lists, so that a later
// version replaces it, or removes it as a file it no longer has.
#pragma once

#include <string>

struct Run;
struct Identity;
struct InstallRecord;
struct PackageSigner;

// Whether the program that runs is the uninstaller this installation
// wrote: its package names the recorded package, and its file is the one
// at a program file's line of record at the top of the directory, of that
// line's size and contents. Only that program removes or rolls back an
// installation without asking the pinned signer: its package carries no
// signature, and an unsigned package anyone made could name the product.
bool is_own_uninstaller(const Run* run, const Identity* identity, const InstallRecord* record);
// The same for the file open as handle (which file the stat says), the
// installation in the directory dir holds open.
struct PathStat;
bool is_uninstaller_of(int dir, int handle, const PathStat* file, const Identity* identity,
                       const InstallRecord* record);
// For --rollback, once the directory is locked: the pinned signer asked
// of the package as an update asks it, unless it is the installation's own
// uninstaller. 0, or the exit status of a refusal, said in one line.
int check_rollback_signer(Run* run, const PackageSigner* signer, const Identity* identity);

// Once the directory is locked: the record read, and the package found
// to be of its product. 0, or the exit status of a refusal, said in one
// line: nothing was changed.
// An uninstaller that is not the installation's own is asked the pinned
// signer (an installer's package was asked before).
int begin_uninstall(Run* run, const Identity* identity, const PackageSigner* signer);
// The exec-uninstall commands, then the removal. 0, or the number of the
// signal that stopped it.
int carry_out_uninstall(Run* run, const Identity* identity);
// Nothing failed: the pin, the backup place, the uninstaller (run->self,
// when the run is one), the marker and the record go, in that order. A run killed between
// two of them is completed by the next uninstall, or has nothing left but
// files of no installation.
void remove_installation_files(Run* run, bool remove_self);

// In the last settle of an installation whose package names an
// uninstaller: the uninstaller written beside the record (a temporary,
// synced, renamed), and its line added to the record. A name that holds
// something the installation did not make stays: a failure.
void write_uninstaller(Run* run);
