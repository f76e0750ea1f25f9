/* The registration dialogue as a careful C programmer would write it, to
 * time the program against: fgets, strtol and printf, with standard output
 * fully buffered when it is not a terminal and flushed before a read only
 * when it is. Built for the benchmark alone, never installed. It reads the
 * benchmark's well-formed sessions exactly as the program does; it does not
 * try to match the program on input that ends early or does not parse. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* One NUL-terminated chunk of input, with pos at its next unread character. It starts empty, so
   the first next_char call has to read. main reads the name straight into player.name, which works
   because nothing has been buffered here yet. */
static char line[4096];
static char* pos = line;
static int interactive;

/* The next character that is not a blank, reading lines as needed; 0 at
 * the end of the input. */
static int next_char(void) {
  /* Peeks without consuming: pos is left on the character returned, and the caller advances it. A
     NUL at pos means the chunk is used up; a line too long for the buffer comes in several chunks. */
  for (;;) {
    while (*pos == ' ' || *pos == '\t' || *pos == '\n' || *pos == '\r' ||
           *pos == '\v' || *pos == '\f') {
      ++pos;
    }
    if (*pos != '\0') {
      /* The cast keeps bytes above 127 positive, so 0 stays free to mean the end of the input. */
      return (unsigned char)*pos;
    }
    if (interactive) {
      fflush(stdout);
    }
    if (fgets(line, sizeof line, stdin) == NULL) {
      return 0;
    }
    pos = line;
  }
}

static char read_answer(void) {
  const int c = next_char();
  if (c == 0) {
    return 0;
  }
  ++pos;
  return (char)c;
}

static int read_number(void) {
  char* end = NULL;
  long value = 0;
  if (next_char() == 0) {
    exit(0);
  }
  value = strtol(pos, &end, 10);
  /* strtol stops at the first character past the digits, so "80 5" gives 80 and leaves " 5" for
     the next read. */
  pos = end;
  return (int)value;
}

static void read_word(char* word, size_t size) {
  size_t n = 0;
  if (next_char() == 0) {
    exit(0);
  }
  /* n + 1 < size keeps a byte for the NUL, so a size of 4096 allows 4095 characters. The blank
     that ends the word stays unread. */
  while (*pos != '\0' && *pos != ' ' && *pos != '\t' && *pos != '\n' &&
         *pos != '\r' && n + 1 < size) {
    word[n++] = *pos++;
  }
  word[n] = '\0';
}

static char ask_yes_no(void) {
  char answer = read_answer();
  while (answer != 'Y' && answer != 'y' && answer != 'N' && answer != 'n') {
    fputs("Tournamaster: Please enter Y or N: ", stdout);
    answer = read_answer();
  }
  fputs("\n", stdout);
  return answer;
}

static int is_yes(char answer) { return answer == 'Y' || answer == 'y'; }

struct character {
  char name[4096];
  int hp, atk, def, spd, luk, wins;
};

int main(void) {
  /* Static storage zeroes the record, and wins is not assigned later, so the saved file's last
     line is 0. */
  static struct character player;
  char random_stats = 0;
  char accept = 'N';
  char save = 0;
  size_t length = 0;

  /* A terminal on either side counts as interactive, and next_char then flushes before it reads.
     The setvbuf call must come before the first output. */
  interactive = isatty(STDIN_FILENO) || isatty(STDOUT_FILENO);
  if (!interactive) {
    setvbuf(stdout, NULL, _IOFBF, BUFSIZ);
  }

  fputs("Tournamaster: Welcome to the Tournament!\n", stdout);
  fputs("Tournamaster: What name may I call you? ", stdout);
  /* This read bypasses next_char, so it needs its own flush. */
  if (interactive) {
    fflush(stdout);
  }
  if (fgets(player.name, sizeof player.name, stdin) == NULL) {
    return 0;
  }
  length = strlen(player.name);
  /* Drops the LF and then a CR just before it: "Rook\r\n" shrinks from 6 characters to 4. Without
     an LF, a trailing CR is kept. */
  if (length > 0 && player.name[length - 1] == '\n') {
    player.name[--length] = '\0';
    if (length > 0 && player.name[length - 1] == '\r') {
      player.name[--length] = '\0';
    }
  }
  printf("\nTournamaster: I see. %s, is it?\n", player.name);

  fputs("Tournamaster: I need to record your personal fighting statistics.\n",
        stdout);
  fputs("Tournamaster: I'm normally a pretty good judge of aptitude.\n",
        stdout);
  fputs("Tournamaster: Do you want me to gauge your strength? Y or N? ",
        stdout);
  random_stats = read_answer();
  while (!is_yes(accept)) {
    if (is_yes(random_stats)) {
      /* HP falls in 51 to 100, the next three in 4 to 10 and luck in 0 to 5. */
      player.hp = rand() % 50 + 51;
      player.atk = rand() % 7 + 4;
      player.def = rand() % 7 + 4;
      player.spd = rand() % 7 + 4;
      player.luk = rand() % 6;
    } else {
      fputs("\nTournamaster: Please enter your statistics here.", stdout);
      fputs(
          "\nTournamaster: The values in parenthesis are suggested for "
          "beginning fighters.\n\n",
          stdout);
      fputs("Health points (1 to 100): ", stdout);
      player.hp = read_number();
      fputs("Attack strength (1 to 10): ", stdout);
      player.atk = read_number();
      fputs("Defense strength (1 to 10): ", stdout);
      player.def = read_number();
      fputs("Speed (1 to 10): ", stdout);
      player.spd = read_number();
      fputs("Luck (1 to 5): ", stdout);
      player.luk = read_number();
    }
    printf(
        "\n\n%s's Stats\n---------------\nHP: %d\nAttack: %d\n"
        "Defense: %d\nSpeed: %d\nLuck: %d\n\n",
        player.name, player.hp, player.atk, player.def, player.spd, player.luk);
    fputs("Tournamaster: Is this about right? Y or N? ", stdout);
    accept = ask_yes_no();
  }

  printf("Tournamaster: Save this record, %s? Y or N? ", player.name);
  save = read_answer();
  if (is_yes(save)) {
    char filename[4096] = "";
    char file_ok = 'N';
    FILE* file = NULL;
    while (!is_yes(file_ok)) {
      fputs("Tournamaster: Please enter a name for the file: ", stdout);
      read_word(filename, sizeof filename);
      printf("Tournamaster: Filename %s. Is this okay? Y or N? ", filename);
      file_ok = ask_yes_no();
    }
    file = fopen(filename, "w");
    if (file != NULL) {
      fprintf(file, "%s\n%d\n%d\n%d\n%d\n%d\n%d\n", player.name, player.hp,
              player.atk, player.def, player.spd, player.luk, player.wins);
      fclose(file);
    }
    fputs("Tournamaster: File saved.\n", stdout);
    printf("Tournamaster: See you in the Tournament, %s!", player.name);
  }

  fputs("\n\nPress any key to continue . . . ", stdout);
  fflush(stdout);
  /* A line end left in the buffer by the last answer counts as the key press. The buffer is
     checked before getchar because its characters have already left stdin. */
  if (*pos != '\0') {
    ++pos;
  } else {
    getchar();
  }
  fputs("\n", stdout);
  return 0;
}
