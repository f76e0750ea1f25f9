// The registration dialogue in its plainest iostream form, to time the
// program against: std::cin tied to std::cout, so every read flushes the
// output first, and every host line built with operator<<. It shares the
// program's record and gauge. Built for the benchmark alone, never
// installed; it matches the program on the benchmark's well-formed
// sessions.

#include <iostream>
#include <string>

#include "record/Character.h"
#include "record/gauge.h"

namespace {

bool isYes(char answer) { return answer == 'Y' || answer == 'y'; }

// Extraction with >> skips blanks and takes one character, leaving the rest of the word for the
// next read. Typing "maybe" therefore costs two re-prompts, for 'm' and 'a', before its 'y' is
// accepted and "be" stays in the input.
void askYesNo(char& answer) {
  std::cin >> answer;
  while (answer != 'Y' && answer != 'y' && answer != 'N' && answer != 'n') {
    std::cout << "Tournamaster: Please enter Y or N: ";
    std::cin >> answer;
  }
  std::cout << "\n";
}

// The ranges are advice in the prompts and are not checked here. Each >> stops after its number,
// so "80 5 5 5 3" on one line answers all five questions.
void enterStats(Character& player) {
  std::cout << "\nTournamaster: Please enter your statistics here.";
  std::cout << "\nTournamaster: The values in parenthesis are suggested for "
            << "beginning fighters.\n\n";
  std::cout << "Health points (1 to 100): ";
  std::cin >> player.hp;
  std::cout << "Attack strength (1 to 10): ";
  std::cin >> player.atk;
  std::cout << "Defense strength (1 to 10): ";
  std::cin >> player.def;
  std::cout << "Speed (1 to 10): ";
  std::cin >> player.spd;
  std::cout << "Luck (1 to 5): ";
  std::cin >> player.luk;
}

void showStats(const Character& player) {
  std::cout << "\n\n" << player.name << "'s Stats\n";
  std::cout << "---------------\n";
  std::cout << "HP: " << player.hp << "\n";
  std::cout << "Attack: " << player.atk << "\n";
  std::cout << "Defense: " << player.def << "\n";
  std::cout << "Speed: " << player.spd << "\n";
  std::cout << "Luck: " << player.luk << "\n\n";
}

}  // namespace

int main() {
  Character player;
  char randomStats = 0;
  char accept = 'N';
  char save = 0;

  std::cout << "Tournamaster: Welcome to the Tournament!\n";
  std::cout << "Tournamaster: What name may I call you? ";
  // getline keeps spaces inside the name and consumes the line end, so the reads with >> below
  // start on the next line.
  std::getline(std::cin, player.name);
  std::cout << "\nTournamaster: I see. " << player.name << ", is it?\n";

  std::cout << "Tournamaster: I need to record your personal fighting "
            << "statistics.\n";
  std::cout << "Tournamaster: I'm normally a pretty good judge of aptitude.\n";
  std::cout << "Tournamaster: Do you want me to gauge your strength? Y or N? ";
  // Asked once, outside the loop: after a rejected sheet the same choice gauges or asks again. An
  // answer other than Y or y means typing the statistics in.
  std::cin >> randomStats;
  while (!isYes(accept)) {
    if (isYes(randomStats)) {
      gaugeStrength(player);
    } else {
      enterStats(player);
    }
    showStats(player);
    std::cout << "Tournamaster: Is this about right? Y or N? ";
    askYesNo(accept);
  }

  std::cout << "Tournamaster: Save this record, " << player.name
            << "? Y or N? ";
  std::cin >> save;
  if (isYes(save)) {
    std::string filename;
    // Starting at 'N' forces one pass; a refused name is replaced by the next one read.
    char fileOK = 'N';
    while (!isYes(fileOK)) {
      std::cout << "Tournamaster: Please enter a name for the file: ";
      std::cin >> filename;
      std::cout << "Tournamaster: Filename " << filename
                << ". Is this okay? Y or N? ";
      askYesNo(fileOK);
    }
    std::cout << "Tournamaster: File saved.\n";
    std::cout << "Tournamaster: See you in the Tournament, " << player.name
              << "!";
  }

  std::cout << "\n\nPress any key to continue . . . ";
  // Unlike >>, get() does not skip blanks, so a line end left behind by the last answer satisfies
  // it without a wait. The tie flushes the prompt first.
  std::cin.get();
  std::cout << "\n";
  return 0;
}
