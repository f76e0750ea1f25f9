#ifndef TOURNAMASTER_FILE_SYSTEM_H_
#define TOURNAMASTER_FILE_SYSTEM_H_

// The primitives that file_replacement.cpp decides with, one file per
// system. Each returns 0 or an errno value unless it says otherwise, and
// none of them chooses a way: that is the caller's.

#include <cstddef>
#include <string>

namespace file_system {

// Defined by each system's file.
struct SaveHandles;

SaveHandles* newSaveHandles();
void deleteSaveHandles(SaveHandles* system);

// Refuses, before anything is touched, a name that this system would store
// under another name, or take as a device (kNotARegularFile of
// file_replacement.h, as every primitive that finds no regular file).
int checkName(SaveHandles& system, const std::string& filename);

// Opens the name for writing as the system's own open does, following
// links and creating it if absent, without emptying it; refuses what is not
// a regular file. `created` says whether this open made it.
int openTarget(SaveHandles& system, bool& created);

// Whether a new file beside the opened one can be given everything that
// says who may use it, and a rename can then put it under the name.
bool mayReplaceByRename(SaveHandles& system);

// Makes the new file `name` exclusively beside the opened one, private to
// its maker. EEXIST where that name is taken.
int makeNewFile(SaveHandles& system, const std::string& name);
// Gives the new file the opened one's owner, group, mode, ACL and other
// attributes.
int giveProtections(SaveHandles& system);
// Puts the synced new file under the name, if that name still holds the
// file that was opened.
int commitNewFile(SaveHandles& system);
void removeNewFile(SaveHandles& system);

// Writes into the new file if there is one, else into the opened one.
int write(const SaveHandles& system, const char* data, std::size_t size);

// Makes sure, before a byte of the old record is written over, that the
// opened file has room for `size` bytes of text as write() stores them.
// `reserved` says whether the system could promise it; an errno (ENOSPC)
// where it says there is no room.
int reserveInPlace(SaveHandles& system, const char* data, std::size_t size,
                   bool& reserved);
// Cuts the opened file to what was written and syncs it.
int commitInPlace(SaveHandles& system);
// Removes the file that openTarget() made.
void removeCreatedTarget(SaveHandles& system);

// A number that differs from run to run, for the new file's name. Never
// the C library's rand(): its sequence belongs to the gauge.
unsigned long long uniqueNumber();

}  // namespace file_system

#endif  // TOURNAMASTER_FILE_SYSTEM_H_
