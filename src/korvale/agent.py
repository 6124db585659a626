"""The message record that agents exchange and faults copy."""

from __future__ import annotations

from typing import Any

from pydantic import BaseModel, Field


class Message(BaseModel):
    sender: str
    receiver: str
    content: Any
    metadata: dict = Field(default_factory=dict)
    turn: int = 0
