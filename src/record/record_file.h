#ifndef TOURNAMASTER_RECORD_RECORD_FILE_H_
#define TOURNAMASTER_RECORD_RECORD_FILE_H_

#include <fstream>
#include <string>

#include "record/Character.h"

// Writes the seven-line record to `filename`, replacing whatever was there,
// and closes `saveFile`. Returns 0 once every line has reached the file and
// it closed cleanly; otherwise the errno of the first step that failed.
int writeRecord(std::ofstream& saveFile, const std::string& filename,
                const Character& player);

#endif  // TOURNAMASTER_RECORD_RECORD_FILE_H_
