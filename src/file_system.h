#ifndef TOURNAMASTER_FILE_SYSTEM_H_
#define TOURNAMASTER_FILE_SYSTEM_H_

// The plain verbs that file_replacement.cpp saves a record with, one file
// per system (file_system_posix.cpp, file_system_win32.cpp). None of them
// chooses anything: each does one thing, and turns the system's answer
// into 0, an errno value, or one of the named outcomes below.

#include <cstddef>
#include <cstdint>
#include <string>

namespace file_system {

// The handles of one save: the name as the system opened it, the folder
// that file is in and its name there, and a new file beside it. Defined
// by each system.
struct SaveHandles;
SaveHandles* newSaveHandles();
// Closes what is still open and puts back what prepareCleanup() took
// over. Removes no file.
void deleteSaveHandles(SaveHandles* handles);

// Which of a save's two files, or names, a verb acts on: the one the user
// named, as opened, or the new one made beside it.
enum class Which { kOpened, kNew };

// Who a file is: two names whose identities are equal name one file.
struct Identity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const Identity& other) const {
    return volume == other.volume && index == other.index;
  }
  bool operator!=(const Identity& other) const { return !(*this == other); }
};

// The line end that this system's text files use.
extern const char* const kLineEnd;

// ---- The name and the file it opens

enum class Kind {
  kAbsent,
  kRegular,
  kDirectory,
  kNotAFile,         // a FIFO, socket or device, or a name taken as one
  kStoredAsAnother,  // the system would store it under another name
};
// What `name` leads to now, through its links. Keeps the name for the
// verbs after it; ENAMETOOLONG and the like where the name cannot be
// held, EILSEQ where it is no text.
int kindOf(SaveHandles& handles, const std::string& name, Kind& kind);

// Opens the name for writing as the shell's `>` opens it, following links
// and creating it if absent, only without emptying it; a lease on it is
// broken and waited for. `created` says whether this open made it. Then
// finds the folder that holds the opened file, and its name there.
int openName(SaveHandles& handles, bool& created);

struct Facts {
  Identity identity;
  bool regular = false;
  bool keepsData = true;        // false on proc, sysfs and their kind
  std::int64_t size = 0;        // bytes
  std::int64_t allocated = -1;  // bytes of storage it has; -1 unknown
};
int factsOf(const SaveHandles& handles, Which which, Facts& facts);

// Whether standard stream `fd` (0, 1 or 2) is open on a file, and which.
bool standardStream(int fd, Identity& identity);

// What the system says about putting a new file under the opened one's
// name in its place.
struct Surroundings {
  bool located = false;           // its folder and name there lead to it
  bool ownerGiven = false;        // a new file can take its owner and group
  bool folderTakesNames = false;  // names may be made and renamed there
  bool folderFixed = true;        // append-only or immutable, or not known
  bool mountPoint = false;        // something is mounted on it
  bool attributesGiven = false;   // every attribute can be set on another
};
Surroundings surroundingsOf(const SaveHandles& handles);

// ---- A new file beside the opened one

// Makes `name` in the opened file's folder, exclusively, private to its
// maker. EEXIST where the name is taken.
int makeNewFile(SaveHandles& handles, const std::string& name);

// Gives the new file the opened one's owner, group, mode, ACL, extended
// attributes and flags, but for what a write clears (the set-ID bits, a
// file capability): those come after the record, from
// giveWhatWritingClears(). `all` is false where one of them cannot be
// given to it; a file system that has none of something, where the
// opened file has none either, has nothing to give.
int giveProtections(SaveHandles& handles, bool& all);

// Gives `which` what the opened file had, as it was opened, that writing
// to a file clears.
int giveWhatWritingClears(SaveHandles& handles, Which which);

// ---- Writing and storage

int writeAt(SaveHandles& handles, Which which, std::int64_t offset,
            const char* data, std::size_t size);
int setLength(SaveHandles& handles, Which which, std::int64_t length);
// To stable storage; 0 for a file system that has nothing to sync.
int sync(SaveHandles& handles, Which which);
// A close that fails can be the first report of a failed write.
int close(SaveHandles& handles, Which which);

// Takes storage for the opened file's first `length` bytes without
// changing its size; `reserved` is false where the system has no such
// call.
int reserve(SaveHandles& handles, std::int64_t length, bool& reserved);
// Bytes the file system still gives this user; -1 unknown.
std::int64_t freeBytes(const SaveHandles& handles);
// The longest file this process may write (a file-size limit).
std::int64_t longestFile();

// ---- Names in the folder

// Swaps the new file's name and the opened one's name in one step.
// `exchanged` is false where the system or file system cannot.
int exchange(SaveHandles& handles, bool& exchanged);
// Renames the new file over the opened one's name. `inUse` says that the
// system refused because another program, or a mount, holds the opened
// file where it is; it is then as it was, and may be closed.
int renameOver(SaveHandles& handles, bool& inUse);
// Opens the opened file's name again, for writing.
int reopen(SaveHandles& handles);
// Which file the name of `which` holds now.
int identityUnder(const SaveHandles& handles, Which which, Identity& identity);
// Removes the name of `which`, if it still holds the file `only`.
void removeName(SaveHandles& handles, Which which, const Identity& only);
// Gets the folder's names to stable storage; `synced` is false where the
// folder cannot be synced by its nature.
int syncFolder(SaveHandles& handles, bool& synced);

// ---- What a signal, or a console's close, does meanwhile

// Takes over, for as long as the handles live, what would end the program
// while nobody else handles it, so that it removes the name armed first.
void prepareCleanup(SaveHandles& handles);
// While held, whatever would end the program waits for letIn().
void hold();
void letIn();
// What the cleanup removes: the name of `which`, while it holds `only`.
void armCleanup(SaveHandles& handles, Which which, const Identity& only);
void disarmCleanup();

// A number that differs from run to run, for the new file's name. Never
// the C library's rand(): its sequence belongs to the gauge.
unsigned long long uniqueNumber();

}  // namespace file_system

#endif  // TOURNAMASTER_FILE_SYSTEM_H_
