/*
 * Holds the whole registration conversation: it takes a name, fills in the statistics until the
 * user accepts them, offers to save the record, and closes with a pause. One Character passes
 * through the steps by reference, and the input position and pending output live in the shared
 * Console, so text left over from one answer is what the next read sees. Input that ends inside
 * any read throws InputEnded, which skips the remaining steps but not the close. The fuzz harness
 * matches several of these texts exactly, so rewording them means changing it too.
 */
#include "dialogue.h"

#include <string>

#include "console.h"
#include "record/Character.h"
#include "record/gauge.h"
#include "record/record_file.h"

namespace {

void opening(Console& console, Character& player) {
  console.say("Tournamaster: Welcome to the Tournament!\n");
  console.say("Tournamaster: What name may I call you? ");
  player.name = console.readLine();
  console.say("\nTournamaster: I see. ", player.name, ", is it?\n");
}

// The ranges are only suggestions: readNumber accepts any int, so 500 health points is stored as
// typed. Numbers typed ahead on one line, such as "80 5 5 5 3", answer all five questions in turn.
void enterStats(Console& console, Character& player) {
  console.say("\nTournamaster: Please enter your statistics here.");
  console.say(
      "\nTournamaster: The values in parenthesis are suggested for "
      "beginning fighters.\n\n");
  console.say("Health points (1 to 100): ");
  player.hp = console.readNumber();
  console.say("Attack strength (1 to 10): ");
  player.atk = console.readNumber();
  console.say("Defense strength (1 to 10): ");
  player.def = console.readNumber();
  console.say("Speed (1 to 10): ");
  player.spd = console.readNumber();
  console.say("Luck (1 to 5): ");
  player.luk = console.readNumber();
}

void showStats(Console& console, const Character& player) {
  console.say("\n\n", player.name, "'s Stats\n");
  console.say("---------------\n");
  console.say("HP: ", player.hp, "\n");
  console.say("Attack: ", player.atk, "\n");
  console.say("Defense: ", player.def, "\n");
  console.say("Speed: ", player.spd, "\n");
  console.say("Luck: ", player.luk, "\n\n");
}

void statsRound(Console& console, Character& player) {
  console.say(
      "Tournamaster: I need to record your personal fighting statistics.\n");
  console.say("Tournamaster: I'm normally a pretty good judge of aptitude.\n");
  console.say("Tournamaster: Do you want me to gauge your strength? Y or N? ");
  // Asked once, outside the loop, so refusing a sheet repeats the same way of filling it in. Any
  // character but Y or y means typing the numbers.
  const char randomStats = console.readAnswer();

  char accept = 'N';
  while (!isYes(accept)) {
    if (isYes(randomStats)) {
      gaugeStrength(player);
    } else {
      enterStats(console, player);
    }
    showStats(console, player);
    console.say("Tournamaster: Is this about right? Y or N? ");
    askYesNo(console, accept);
  }
}

std::string askFileName(Console& console) {
  std::string filename;
  char fileOK = 'N';
  while (!isYes(fileOK)) {
    console.say("Tournamaster: Please enter a name for the file: ");
    // The name ends at the first blank, so "my fighter.txt" gives "my"; repeating it back shows
    // the user what was really taken.
    filename = console.readWord();
    console.say("Tournamaster: Filename ", filename,
                ". Is this okay? Y or N? ");
    askYesNo(console, fileOK);
  }
  return filename;
}

// What a save could not finish cleanly, in the host's words.
void tellWhatIsLeft(Console& console, const std::string& filename,
                    const SaveLeftovers& left) {
  if (left.notPutBack != 0) {
    console.say("Tournamaster: I could not put the old record back (",
                saveErrorReason(left.notPutBack), "): ", filename,
                " may hold some of the new one");
    if (!left.oldRecordLeftAs.empty()) {
      console.say(", and ", left.oldRecordLeftAs, " beside it the old one");
    }
    console.say(".\n");
  }
  if (left.unsyncedDirectory != 0) {
    console.say("Tournamaster: The folder could not be synced (",
                saveErrorReason(left.unsyncedDirectory),
                "): after a crash it may still hold the old record.\n");
  }
  // readWord never returns an empty name, so an empty notRemoved, meaning nothing was left, cannot
  // match here.
  if (left.notRemoved == filename) {
    console.say("Tournamaster: I could not remove ", filename, " (",
                saveErrorReason(left.notRemovedError), ").\n");
  } else if (!left.notRemoved.empty()) {
    // Where a crash may have undone the names' exchange, which of the two
    // it holds is not known.
    console.say("Tournamaster: I could not remove ", left.notRemoved,
                " beside the record (", saveErrorReason(left.notRemovedError),
                "): it may hold the old record or the new one.\n");
  }
  if (left.emptyFileLeft) {
    console.say("Tournamaster: I left an empty file where ", filename,
                " led.\n");
  }
  if (left.nameLeadsElsewhere) {
    console.say("Tournamaster: ", filename,
                " no longer leads to this record.\n");
  }
}

void saveConversation(Console& console, const Character& player) {
  // A save that fails is offered again: the user asked to keep this record,
  // so it is not dropped while they are still there to choose another name.
  for (;;) {
    console.say("Tournamaster: Save this record, ", player.name, "? Y or N? ");
    const char save = console.readAnswer();
    if (!isYes(save)) {
      return;
    }

    const std::string filename = askFileName(console);
    // Made anew for each attempt, so a retry does not reuse the stream of a failed save.
    RecordStream saveFile;
    const SaveOutcome outcome = writeRecord(saveFile, filename, player);
    if (!outcome.error) {
      // Must come straight after the confirmation's line break, and before any leftovers are told:
      // the fuzz harness takes the file name from the question just ahead of it.
      console.say("Tournamaster: File saved.\n");
      tellWhatIsLeft(console, filename, outcome.left);
      console.say("Tournamaster: See you in the Tournament, ", player.name,
                  "!");
      return;
    }
    console.say("Tournamaster: I could not save the file ", filename, " (",
                saveErrorReason(outcome.error), ").\n");
    tellWhatIsLeft(console, filename, outcome.left);
  }
}

void closing(Console& console) {
  console.say("\n\n");
  console.pause();
}

}  // namespace

void runRegistration(std::istream& in, std::ostream& out) {
  Console console(in, out);
  Character player;
  try {
    opening(console, player);
    statsRound(console, player);
    saveConversation(console, player);
  } catch (const InputEnded&) {
    // Nobody is left to answer; the console still closes the usual way.
  }
  // Outside the try so that it runs on both paths; pause treats ended input as a key press and
  // does not throw InputEnded.
  closing(console);
}
