"""The argument parser of the commands: an option's value may begin with a
minus sign; and the decimal numbers of their options read as float32.

argparse reads a word beginning with a minus sign after an option as
another option, unless the word looks like a plain negative number and the
parser has no such option: ``--position -5,-120`` or
``--reflectance-noise -0.1,0`` fail with "expected one argument". Here every
option that takes one value takes the word after it as that value, whatever
it begins with, unless the word is an option of the command itself (or
``--``): a value that is missing still says so.
"""

from __future__ import annotations

import argparse
import fractions
from collections.abc import Sequence

import numpy as np


class CommandParser(argparse.ArgumentParser):
    """An ``argparse.ArgumentParser`` whose options that take one value take
    the next word as it, minus sign or not.

    The options that take a value are those the parser was given with one
    (``nargs`` unset: ``store``, ``append`` and the like; the flags have
    ``nargs`` 0); options of several values and positional arguments are
    read as argparse reads them. A long option may be abbreviated as
    argparse allows.
    """

    def parse_known_args(self, args: Sequence[str] | None = None,
                         namespace: argparse.Namespace | None = None) -> tuple[argparse.Namespace, list[str]]:
        import sys
        args = sys.argv[1:] if args is None else list(args)
        return super().parse_known_args(self.joined(args), namespace)

    def joined(self, args: list[str]) -> list[str]:
        """args with each option that takes one value and the word after it
        as one word, ``--option=value`` (``-ovalue`` for a short option).

        Parameters
        ----------
        args : list of str
            The command's arguments, as given.

        Returns
        -------
        list of str
            The same arguments for argparse to read: what follows ``--``
            as it is.
        """
        out: list[str] = []
        i = 0
        while i < len(args):
            word = args[i]
            if word == "--":
                return out + args[i:]
            option = self._option_named(word)
            if option is not None and option.nargs is None and i + 1 < len(args) \
                    and not self._is_option(args[i + 1]):
                # --option=VALUE, -oVALUE: argparse reads either as the one value.
                out.append(f"{word}={args[i + 1]}" if word.startswith("--") else word + args[i + 1])
                i += 2
                continue
            out.append(word)
            i += 1
        return out

    def _option_named(self, word: str) -> argparse.Action | None:
        """The action of the option the word names by its whole name or by an
        abbreviation of a single long option, else None."""
        if not word.startswith("-") or "=" in word:
            return None
        actions = [a for a in self._actions if a.option_strings]
        for action in actions:
            if word in action.option_strings:
                return action
        if not self.allow_abbrev or not word.startswith("--"):
            return None
        matches = [a for a in actions if any(s.startswith(word) for s in a.option_strings if s.startswith("--"))]
        return matches[0] if len(matches) == 1 else None

    def _is_option(self, word: str) -> bool:
        """Whether the word is ``--`` or one of the parser's options, as a
        name, an abbreviation or ``--option=value``."""
        return word == "--" or self._option_named(word.split("=", 1)[0]) is not None


#: Decimal values of this magnitude or more round to an infinite float32:
#: halfway from the largest float32, (2 - 2**-23) * 2**127, to 2**128.
_FLOAT32_OVERFLOW = fractions.Fraction(2**128 - 2**103)


def float32_of_decimal(text: str) -> np.float32:
    """The float32 nearest to the decimal text (ties to even), rounded once
    from the exact value rather than through a float64; infinite beyond the
    largest float32, as IEEE 754 rounds."""
    exact = fractions.Fraction(text.strip())
    if abs(exact) >= _FLOAT32_OVERFLOW:
        return np.float32(np.inf) if exact > 0 else np.float32(-np.inf)
    with np.errstate(over="ignore"):  # just below the overflow, the float64 may round to it
        near = np.float32(float(exact))  # within a float32 step of the answer
    candidates = [c for c in (np.nextafter(near, np.float32(-np.inf)), near, np.nextafter(near, np.float32(np.inf)))
                  if np.isfinite(c)]
    # The nearest, and of two as near the one with an even significand.
    return min(candidates, key=lambda c: (abs(fractions.Fraction(float(c)) - exact), int(c.view(np.uint32)) & 1))
