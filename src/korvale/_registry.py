"""A registry of shared, stateless instances filed under one key attribute."""

from __future__ import annotations

from typing import Generic, TypeVar

T = TypeVar("T")


class Registry(Generic[T]):
    """Instances filed under the value of their key attribute (`name`, `action`)."""

    def __init__(self, key_attribute: str, kind: str) -> None:
        self._key_attribute = key_attribute
        self._kind = kind
        self._items: dict[str, T] = {}

    def register(self, item: T) -> T:
        """File `item` under its key; a later item with the same key replaces the earlier."""
        self._items[getattr(item, self._key_attribute)] = item
        return item

    def get(self, key: str) -> T:
        try:
            return self._items[key]
        except KeyError:
            raise KeyError(
                f"Unknown {self._kind} '{key}'. Known: {', '.join(sorted(self._items)) or 'none'}"
            ) from None

    def names(self) -> list[str]:
        return sorted(self._items)

    def __contains__(self, key: object) -> bool:
        return key in self._items
