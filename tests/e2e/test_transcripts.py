"""Whole sessions through pipes, compared byte for byte."""

import os
import unittest

from host import (InFolder, ABOUT_RIGHT, CLOSE, ENTRY, FILE_NAME, GAUGE,
                  GREETING, LEAD_IN, PROMPTS, WHOLE_NUMBER, WINDOWS,
                  YES_OR_NO, confirm, could_not_save, farewell, hand_entry,
                  opening, record, run, save_question, sheet, text)

G1, G2 = GAUGE[0], GAUGE[1]


def accepted(name, stats):
    """A sheet and its accepting answer, with the line break after it."""
    return sheet(name, stats) + ABOUT_RIGHT + "\n"


def gauge_start(name="Rook"):
    return opening(name) + LEAD_IN


class Session(InFolder):

    def files(self):
        found = {}
        for name in sorted(os.listdir(self.cwd)):
            path = os.path.join(self.cwd, name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    found[name] = text(f.read())
        return found

    def check(self, script, expected, files=None):
        result = run(script, self.cwd)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(text(result.stdout), expected)
        self.assertEqual(self.files(), files or {})

    def check_cases(self, cases):
        """Each case is (label, script, expected output), writing no file."""
        for label, script, expected in cases:
            with self.subTest(label):
                self.check(script, expected)


class SampleSessions(Session):
    """The sample session for the fighter Rook, as the host tells it."""

    def test_gauge_accept_and_save(self):
        hp, atk, dfn, spd, luk = G1
        expected = (
            "Tournamaster: Welcome to the Tournament!\n"
            "Tournamaster: What name may I call you? \n"
            "Tournamaster: I see. Rook, is it?\n"
            "Tournamaster: I need to record your personal fighting "
            "statistics.\n"
            "Tournamaster: I'm normally a pretty good judge of aptitude.\n"
            "Tournamaster: Do you want me to gauge your strength? Y or N? \n"
            "\n"
            "Rook's Stats\n"
            "---------------\n"
            f"HP: {hp}\nAttack: {atk}\nDefense: {dfn}\nSpeed: {spd}\n"
            f"Luck: {luk}\n"
            "\n"
            "Tournamaster: Is this about right? Y or N? \n"
            "Tournamaster: Save this record, Rook? Y or N? "
            "Tournamaster: Please enter a name for the file: "
            "Tournamaster: Filename rook.txt. Is this okay? Y or N? \n"
            "Tournamaster: File saved.\n"
            "Tournamaster: See you in the Tournament, Rook!\n"
            "\n"
            "Press any key to continue . . . \n")
        self.check("Rook\ny\ny\ny\nrook.txt\ny\n", expected,
                   {"rook.txt": f"Rook\n{hp}\n{atk}\n{dfn}\n{spd}\n{luk}\n0\n"})

    def test_hand_entry_save_and_arguments_ignored(self):
        script = "Rook\nn\n92\n7\n5\n10\n3\ny\ny\nrook.txt\ny\n"
        expected = (gauge_start() + hand_entry() +
                    accepted("Rook", (92, 7, 5, 10, 3)) +
                    save_question("Rook") + FILE_NAME + confirm("rook.txt") +
                    "\n" + farewell("Rook") + CLOSE)
        files = {"rook.txt": "Rook\n92\n7\n5\n10\n3\n0\n"}
        self.check(script, expected, files)
        os.remove(os.path.join(self.cwd, "rook.txt"))
        result = run(script, self.cwd, args=["-x", "rook.txt", "--helpx"])
        self.assertEqual(result.returncode, 0)
        self.assertEqual(text(result.stdout), expected)
        self.assertEqual(self.files(), files)


class Answers(Session):
    """How typed answers are taken, one character a read."""

    CASES = [
        ("yes to the sheet answers the save question with e",
         "Rook\ny\nyes\n",
         gauge_start() + accepted("Rook", G1) + save_question("Rook") + CLOSE),
        ("maybe re-prompts for m and a, then takes y",
         "Rook\ny\nmaybe\n",
         gauge_start() + sheet("Rook", G1) + ABOUT_RIGHT + YES_OR_NO * 2 +
         "\n" + save_question("Rook") + CLOSE),
        ("yes to the gauge leaves es for the sheet",
         "Rook\nyes\ny\nn\n",
         gauge_start() + sheet("Rook", G1) + ABOUT_RIGHT + YES_OR_NO * 2 +
         "\n" + save_question("Rook") + CLOSE),
        ("upper-case answers count as lower-case ones",
         "Rook\nY\nN\nY\nN\n",
         gauge_start() + accepted("Rook", G1)[:-len(ABOUT_RIGHT) - 1] +
         ABOUT_RIGHT + "\n" + accepted("Rook", G2) + save_question("Rook") +
         CLOSE),
        ("blank lines before an answer are skipped",
         "Rook\n\n\n \t\ny\n\n\ny\n\nn\n",
         gauge_start() + accepted("Rook", G1) + save_question("Rook") + CLOSE),
        ("an empty name",
         "\ny\ny\nn\n",
         gauge_start("") + accepted("", G1) + save_question("") + CLOSE),
        ("a name with spaces is kept whole",
         "  Iron  Maw \ny\ny\nn\n",
         gauge_start("  Iron  Maw ") + accepted("  Iron  Maw ", G1) +
         save_question("  Iron  Maw ") + CLOSE),
        ("a name ended by CR LF keeps no CR",
         "Rook\r\ny\r\ny\r\nn\r\n",
         gauge_start() + accepted("Rook", G1) + save_question("Rook") + CLOSE),
        ("a digit for the gauge question means hand entry",
         "Rook\n7\n1 1 1 1 1\ny\nn\n",
         gauge_start() + hand_entry() + accepted("Rook", (1, 1, 1, 1, 1)) +
         save_question("Rook") + CLOSE),
    ]

    def test_cases(self):
        self.check_cases(self.CASES)


class StatsRounds(Session):
    CASES = [
        ("a rejected gauge round draws the next set",
         "Rook\ny\nn\nn\ny\nn\n",
         gauge_start() + accepted("Rook", G1) + accepted("Rook", G2) +
         accepted("Rook", GAUGE[2]) + save_question("Rook") + CLOSE),
        ("a rejected hand round asks everything again",
         "Rook\nn\n1 2 3 4 5\nn\n6\n7\n8\n9\n0\ny\nn\n",
         gauge_start() + hand_entry() + accepted("Rook", (1, 2, 3, 4, 5)) +
         hand_entry() + accepted("Rook", (6, 7, 8, 9, 0)) +
         save_question("Rook") + CLOSE),
        ("values outside the suggested ranges are kept as typed",
         "Rook\nx\n500\n0\n-7\n+11\n-3\ny\nn\n",
         gauge_start() + hand_entry() + accepted("Rook", (500, 0, -7, 11, -3)) +
         save_question("Rook") + CLOSE),
        ("the extremes of an int are kept as typed",
         "Rook\nn\n2147483647 -2147483648 007 -0 0\ny\nn\n",
         gauge_start() + hand_entry() +
         accepted("Rook", (2147483647, -2147483648, 7, 0, 0)) +
         save_question("Rook") + CLOSE),
    ]

    def test_cases(self):
        self.check_cases(self.CASES)

    def test_unreadable_numbers_are_asked_again(self):
        tail = accepted("Rook", (7, 1, 2, 3, 4)) + save_question("Rook") + CLOSE
        asked_again = (gauge_start() + ENTRY + PROMPTS[0] + WHOLE_NUMBER +
                       "".join(PROMPTS[1:]) + tail)
        for bad in ["abc", "-", "+", "--5", "- 5", "2147483648", "-2147483649",
                    "99999999999999999999999", "x7 8 9", "\x00"]:
            with self.subTest(bad=bad):
                self.check(f"Rook\nn\n{bad}\n7 1 2 3 4\ny\nn\n", asked_again)

    def test_a_number_followed_by_text_keeps_the_number(self):
        expected = (gauge_start() + ENTRY + PROMPTS[0] + PROMPTS[1] +
                    WHOLE_NUMBER + "".join(PROMPTS[2:]) +
                    accepted("Rook", (12, 1, 2, 3, 4)) +
                    save_question("Rook") + CLOSE)
        self.check("Rook\nn\n12abc 99\n1 2 3 4\ny\nn\n", expected)


class Saving(Session):
    def test_cases(self):
        start = gauge_start() + accepted("Rook", G1) + save_question("Rook")
        cases = [
            ("a name that is not yes goes straight to the close",
             "Rook\ny\ny\nx\n", start + CLOSE, {}),
            ("a rejected file name is asked again",
             "Rook\ny\ny\ny\na.txt\nn\nb.txt\ny\n",
             start + FILE_NAME + confirm("a.txt") + "\n" + FILE_NAME +
             confirm("b.txt") + "\n" + farewell("Rook") + CLOSE,
             {"b.txt": record("Rook", G1)}),
            ("my fighter.txt saves to my",
             "Rook\ny\ny\ny\nmy fighter.txt\ny\n",
             start + FILE_NAME + confirm("my") + YES_OR_NO * 11 + "\n" +
             farewell("Rook") + CLOSE,
             {"my": record("Rook", G1)}),
            ("my new.txt says no, then saves to ew.txt",
             "Rook\ny\ny\ny\nmy new.txt\ny\n",
             start + FILE_NAME + confirm("my") + "\n" + FILE_NAME +
             confirm("ew.txt") + "\n" + farewell("Rook") + CLOSE,
             {"ew.txt": record("Rook", G1)}),
        ]
        for label, script, expected, files in cases:
            with self.subTest(label):
                self.check(script, expected, files)
                for name in files:
                    os.remove(os.path.join(self.cwd, name))

    def test_an_existing_file_is_replaced_whole(self):
        with open(os.path.join(self.cwd, "rook.txt"), "w") as f:
            f.write("An older and much longer record\n" * 50)
        self.check("Rook\nn\n-5 0 1 2 3\ny\ny\nrook.txt\ny\n",
                   gauge_start() + hand_entry() +
                   accepted("Rook", (-5, 0, 1, 2, 3)) + save_question("Rook") +
                   FILE_NAME + confirm("rook.txt") + "\n" + farewell("Rook") +
                   CLOSE,
                   {"rook.txt": record("Rook", (-5, 0, 1, 2, 3))})

    def test_a_failed_save_is_reported_and_offered_again(self):
        os.mkdir(os.path.join(self.cwd, "fighters"))
        failures = [("nodir/rook.txt", "No such file or directory"),
                    ("fighters", "Is a directory"),
                    ("rook\0.txt", "Invalid argument")]
        if not WINDOWS:
            failures.insert(2, (self.device("full"), "Not a regular file"))
        start = gauge_start() + accepted("Rook", G1) + save_question("Rook")
        for filename, reason in failures:
            with self.subTest(filename):
                failed = (start + FILE_NAME + confirm(filename) + "\n" +
                          could_not_save(filename, reason) +
                          save_question("Rook"))
                self.check(f"Rook\ny\ny\ny\n{filename}\ny\ny\ngood.txt\ny\n",
                           failed + FILE_NAME + confirm("good.txt") + "\n" +
                           farewell("Rook") + CLOSE,
                           {"good.txt": record("Rook", G1)})
                os.remove(os.path.join(self.cwd, "good.txt"))
                self.check(f"Rook\ny\ny\ny\n{filename}\ny\nn\n",
                           failed + CLOSE)


class InputThatEnds(Session):
    """Input that stops early goes straight to the close."""

    def test_cases(self):
        entry = gauge_start() + ENTRY
        saving = gauge_start() + accepted("Rook", G1) + save_question("Rook")
        cases = [
            ("", GREETING + CLOSE),
            ("Rook", gauge_start() + CLOSE),
            ("Rook\n \n\t", gauge_start() + CLOSE),
            ("Rook\ny\n", gauge_start() + sheet("Rook", G1) + ABOUT_RIGHT +
             CLOSE),
            ("Rook\ny\nq", gauge_start() + sheet("Rook", G1) + ABOUT_RIGHT +
             YES_OR_NO + CLOSE),
            ("Rook\nn\n5 6", entry + "".join(PROMPTS[:3]) + CLOSE),
            ("Rook\nn\n5 6 -", entry + "".join(PROMPTS[:3]) + CLOSE),
            ("Rook\nn\n5 6 99999999999", entry + "".join(PROMPTS[:3]) + CLOSE),
            ("Rook\nn\n5 6 abc", entry + "".join(PROMPTS[:3]) + WHOLE_NUMBER +
             CLOSE),
            ("Rook\ny\ny\n", saving + CLOSE),
            ("Rook\ny\ny\ny\n", saving + FILE_NAME + CLOSE),
            ("Rook\ny\ny\ny\nrook.txt", saving + FILE_NAME +
             confirm("rook.txt") + CLOSE),
            ("Rook\ny\ny\ny\nrook.txt\nn\n", saving + FILE_NAME +
             confirm("rook.txt") + "\n" + FILE_NAME + CLOSE),
        ]
        self.check_cases((repr(script), script, expected)
                         for script, expected in cases)


if __name__ == "__main__":
    unittest.main()
