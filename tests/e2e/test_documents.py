"""The README's session and the manual's examples, run through the program.

Each example is read out of the document as a reader sees it: what the
host writes, and what the user types after each prompt. The typing is
fed to the built program, and what it writes must be the example, so a
document that drifts from the program fails here.
"""

import os
import re
import subprocess
import unittest

from host import EXE, RUNNER, WINDOWS, InFolder, command, text, record

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                      os.pardir)
README = os.path.join(SOURCE, "README.md")
MANUAL = os.path.join(SOURCE, "doc", "tournamaster.6.in")

# What the user answers is typed after one of these, on the same line.
PROMPTS = ["What name may I call you? ", "Y or N? ",
           "Please enter a name for the file: ", "(1 to 100): ",
           "(1 to 10): ", "(1 to 5): ", "Please enter Y or N: ",
           "Please enter a whole number: "]


def split_typing(lines):
    """The console as shown, split into what the program writes and what
    the user types: `(output, script)`."""
    output, script = "", ""
    for line in lines:
        ends = [line.rfind(p) + len(p) for p in PROMPTS if p in line]
        if ends:
            at = max(ends)
            output += line[:at]
            script += line[at:] + "\n"
        else:
            output += line + "\n"
    return output, script


def plain(text):
    """Text as a document can show it: no trailing blanks on a line, no
    empty lines at the end."""
    return "\n".join(line.rstrip() for line in text.splitlines()).rstrip()


def readme_session(text):
    """The indented block after "What the user types follows the prompts"
    in the README's "A session"."""
    section = text.split("\n## A session\n", 1)[1]
    block = section.split("on the same line:\n\n", 1)[1]
    lines = []
    for line in block.splitlines():
        if line and not line.startswith("    "):
            break
        lines.append(line[4:])
    return lines


def troff_text(line):
    """A line of the manual's source as the reader sees it, what the user
    types (in bold) marked with \\x00 before it."""
    line = line.replace("\\fB", "\0").replace("\\fP", "")
    for escape, shown in [("\\-", "-"), ("\\(aq", "'"), ("\\e", "\\"),
                          ("\\&", "")]:
        line = line.replace(escape, shown)
    return line


def manual_examples(text):
    """The EXAMPLES section's displays, each a list of lines. A line too
    long for the page is shown in two, the second indented: one line."""
    section = text.split('.SH EXAMPLES\n', 1)[1].split("\n.SH ", 1)[0]
    examples = []
    for block in re.findall(r"^\.EX\n(.*?)\n\.EE$", section, re.S | re.M):
        lines = []
        for line in block.splitlines():
            if line.startswith(" ") and lines:
                lines[-1] += " " + troff_text(line.lstrip())
            else:
                lines.append(troff_text(line))
        examples.append(lines)
    return examples


@unittest.skipIf(WINDOWS, "the documents show the GNU C library's gauge")
class Documents(InFolder):
    def shown(self, script):
        result = subprocess.run(command(), input=script.encode(),
                                capture_output=True, cwd=self.cwd,
                                timeout=60, check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        return text(result.stdout)

    def record_file(self, name):
        with open(os.path.join(self.cwd, name), encoding="utf-8") as f:
            return f.read()

    def test_the_readme_session_is_what_the_program_says(self):
        with open(README, encoding="utf-8") as f:
            lines = readme_session(f.read())
        self.assertIn("Tournamaster: File saved.", lines)
        output, script = split_typing(lines)
        self.assertEqual(plain(self.shown(script)), plain(output))

    def test_the_manual_examples_are_what_the_program_does(self):
        with open(MANUAL, encoding="utf-8") as f:
            text = f.read()
        # The typing is in bold: after the marker.
        session, by_hand, scripted = [
            [line.replace("\0", "") for line in example]
            for example in manual_examples(text)]
        self.assertIn("Luck (1 to 5): 3", by_hand)
        for example in (by_hand, session):
            output, script = split_typing(example)
            self.assertEqual(plain(self.shown(script)), plain(output))
        said = re.search(r"then holds the lines ([^.]*)\.",
                         " ".join(text.split()))
        held = said.group(1).replace(" and ", ", ").split(", ")
        self.assertEqual(self.record_file("rook.txt"),
                         "".join(line + "\n" for line in held))
        os.remove(os.path.join(self.cwd, "rook.txt"))

        # The scripted session: a shell line, run with this program.
        (line,) = scripted
        self.assertTrue(line.endswith("| tournamaster"), line)
        shell = line[:-len("tournamaster")] + " ".join(
            f"'{word}'" for word in RUNNER + [os.path.abspath(EXE)])
        result = subprocess.run(["sh", "-c", shell], capture_output=True,
                                cwd=self.cwd, timeout=60, check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"Tournamaster: File saved.\n", result.stdout)
        self.assertEqual(self.record_file("rook.txt"),
                         record("Rook", (92, 7, 5, 10, 3)))


if __name__ == "__main__":
    unittest.main()
