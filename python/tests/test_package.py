"""What an installed package must carry beyond its code."""

from pathlib import Path

import kx_client


def test_the_package_says_it_is_typed() -> None:
    # Without py.typed, type checkers ignore the annotations of an installed package.
    assert (Path(kx_client.__file__).parent / "py.typed").is_file()
