#ifndef TOURNAMASTER_RECORD_RECORD_FILE_H_
#define TOURNAMASTER_RECORD_RECORD_FILE_H_

#include <fstream>
#include <string>

#include "record/Character.h"

// Writes the seven-line record under `filename` and closes `saveFile`.
// The lines go to a new file beside it, which then replaces the old one
// whole, so a save that fails leaves the old record exactly as it was.
// Returns 0 once the record is in place under that name; otherwise the
// errno of the first step that failed, or kNotARegularFile.
int writeRecord(std::ofstream& saveFile, const std::string& filename,
                const Character& player);

// What the user is told about writeRecord's failure `error`.
std::string saveErrorReason(int error);

#endif  // TOURNAMASTER_RECORD_RECORD_FILE_H_
