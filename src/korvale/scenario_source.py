"""Reading a scenario file before a run: its bytes in any encoding YAML allows, its parsed
mapping with the keys it gives twice, and the line of any place in it for messages."""

from __future__ import annotations

import codecs
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

# Byte-order marks, longest first: UTF-32's little-endian mark begins with UTF-16's.
_MARKS = ((codecs.BOM_UTF32_BE, "utf-32"), (codecs.BOM_UTF32_LE, "utf-32"),
          (codecs.BOM_UTF8, "utf-8-sig"), (codecs.BOM_UTF16_BE, "utf-16"),
          (codecs.BOM_UTF16_LE, "utf-16"))


class ScenarioInputError(ValueError):
    """A scenario file that cannot be read as a YAML mapping; `str()` is the whole message."""


@dataclass
class Source:
    """A scenario file read: its text, its parsed mapping, and the keys given twice in one
    mapping as (where, key) pairs."""

    path: Path
    text: str
    raw: dict
    repeated: list[tuple[tuple, str]]
    _root: Any = field(default=None, repr=False)

    def line(self, where: tuple) -> int | None:
        """The line of the place `where` (keys and list positions): of its key where it is a
        key, else of its value; of the nearest enclosing place where it is not in the file."""
        node = self._composed()
        if node is None:
            return None
        line = node.start_mark.line + 1
        for step in where:
            node, found = _child(node, step)
            if node is None:
                return line
            line = found
        return line

    def key_lines(self, where: tuple, key: str) -> list[int]:
        """The lines of every occurrence of `key` in the mapping at `where`."""
        import yaml

        node = self._composed()
        for step in where:
            if node is None:
                return []
            node, _ = _child(node, step)
        if not isinstance(node, yaml.MappingNode):
            return []
        return [name.start_mark.line + 1 for name, _ in node.value
                if isinstance(name, yaml.ScalarNode) and name.value == key]

    def _composed(self) -> Any:
        # Composed only when a message needs a line: parsing the file again costs little next
        # to a message, and nothing on a file that loads without one.
        if self._root is None:
            self._root = _compose(self.text, str(self.path))
        return self._root


def _child(node: Any, step: Any) -> tuple[Any, int]:
    import yaml

    if isinstance(node, yaml.MappingNode):
        for name, value in reversed(node.value):  # the last of repeated keys is the one kept
            if isinstance(name, yaml.ScalarNode) and name.value == str(step):
                return value, name.start_mark.line + 1
    elif isinstance(node, yaml.SequenceNode) and isinstance(step, int) \
            and 0 <= step < len(node.value):
        entry = node.value[step]
        return entry, entry.start_mark.line + 1
    return None, 0


def _compose(text: str, name: str) -> Any:
    import io

    import yaml

    loaders = [getattr(yaml, "CSafeLoader", yaml.SafeLoader), yaml.SafeLoader]
    for loader in loaders:
        stream = io.StringIO(text)
        stream.name = name
        try:
            return yaml.compose(stream, Loader=loader)
        except yaml.YAMLError:
            continue
    return None


def read_source(path: Path) -> Source:
    """The scenario file at `path`, read and parsed. Raises FileNotFoundError (with the scenario
    files beside it), ScenarioInputError (a folder, bytes that are not text, a document that is
    not a mapping), the YAML library's error, and OSError."""
    from korvale.scenario import parse_yaml_noting_repeats, read_scenario_document

    if path.is_dir():
        raise ScenarioInputError(_folder_text(path))
    if not path.exists():
        read_scenario_document(path)  # raises FileNotFoundError naming the files beside it
    text = decoded(path.read_bytes(), path)
    raw, repeated = parse_yaml_noting_repeats(text, str(path))
    if not isinstance(raw, dict):
        raise ScenarioInputError(_not_a_mapping(raw, path))
    return Source(path=path, text=text, raw=raw, repeated=list(repeated))


def decoded(data: bytes, path: Path) -> str:
    """The text of a file in UTF-8, or in UTF-8, UTF-16 or UTF-32 with a byte-order mark."""
    encoding = next((name for mark, name in _MARKS if data.startswith(mark)), "utf-8")
    try:
        return data.decode(encoding)
    except UnicodeDecodeError as error:
        line = data[:error.start].decode(encoding, errors="replace").count("\n") + 1
        shown = " ".join(f"0x{byte:02X}" for byte in data[error.start:error.end][:4])
        name = {"utf-8-sig": "UTF-8"}.get(encoding, encoding.upper())
        raise ScenarioInputError(
            f"{path}, line {line}: byte {shown} is not {name} text; save the file as UTF-8"
        ) from None


def as_utf8(data: bytes) -> bytes:
    """The bytes of a file in UTF-16 or UTF-32 with a byte-order mark as UTF-8, so that a cheap
    look at the text finds its words; any other bytes unchanged."""
    encoding = next((name for mark, name in _MARKS if data.startswith(mark)), "utf-8")
    if encoding in ("utf-8", "utf-8-sig"):
        return data
    return data.decode(encoding, errors="replace").encode("utf-8")


def _folder_text(path: Path) -> str:
    inside = sorted(entry.name for entry in path.iterdir()
                    if entry.suffix in (".yaml", ".yml") and entry.is_file())
    if "scenario.yaml" in inside:
        return f"{path} is a folder; did you mean {path / 'scenario.yaml'}?"
    if inside:
        shown = ", ".join(str(path / name) for name in inside[:5])
        more = ", ..." if len(inside) > 5 else ""
        return f"{path} is a folder, not a scenario file; scenario files in it: {shown}{more}"
    return (f"{path} is a folder with no scenario file in it; `korvale init {path}` writes a "
            f"starter scenario.yaml there")


_NAMES = {type(None): "nothing", list: "a list", str: "a text", int: "a number",
          float: "a number", bool: "a truth value"}


def _not_a_mapping(raw: Any, path: Path) -> str:
    if raw is None:
        return (f"{path} is empty: a scenario is a YAML mapping with at least the keys 'name' "
                f"and 'agents'")
    held = _NAMES.get(type(raw), "a single value")
    return (f"{path} holds {held}, not a mapping: a scenario is a YAML mapping with at least "
            f"the keys 'name' and 'agents'")
