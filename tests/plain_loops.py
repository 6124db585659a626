"""Every checker written as a plain Python loop over the trace, reading each field of an event
(`event.data.get(key, default)`, `event.turn`, `event.agent`, `event.type`) exactly where the loop
uses it, and nowhere else. The fuzzer of test_read_errors.py holds the native checkers to these
loops on events whose fields raise when read.

Only what the fuzzer varies is modelled: parameters of the right kinds, turns that are ints, and
texts that need no escaping in the details. Where the native checker raises a TypeError of its
own wording (a content that is not text), the loop raises a bare TypeError: such errors are
compared by type, the errors of the events themselves by type and text."""

from __future__ import annotations

import json
import re
from collections.abc import Mapping

ABSENT = object()

CONVERGENCE_MARKERS = ["agreed", "deal", "done", "accepted", "settled"]
DONE_MARKERS = ["task complete", "task completed", "done", "finished", "all done",
                "work complete", "completed successfully", "mission accomplished", "objective met"]
CLARIFICATION_PATTERNS = ["?", "could you clarify", "please clarify", "can you clarify",
                          "what do you mean", "i need more information", "could you elaborate",
                          "please specify", "what exactly", "could you confirm", "i'm not sure",
                          "unclear", "ambiguous", "need clarification"]
ACK_MARKERS = ["acknowledged", "understood", "confirmed", "noted", "received"]


class Outcome(tuple):
    """(passed, details, evidence, turn): evidence a list of events or None."""


def result(passed, details, evidence=None, turn=None):
    return Outcome((passed, details, evidence, turn))


# ------------------------------------------------------------------------------------------------
# Reading one event


def sender_or_agent(event):
    """data "sender" when present (whatever its value), else a non-empty agent, else ""."""
    sender = event.data.get("sender", ABSENT)
    if sender is ABSENT:
        agent = event.agent
        return agent if agent else ""
    return sender


def sender(event):
    return event.data.get("sender", "")


def receiver(event):
    return event.data.get("receiver", "")


def content(event):
    return event.data.get("content", "")


def text(value):
    """A content used as text: anything else is a TypeError."""
    if not isinstance(value, str):
        raise TypeError("content is not text")
    return value


def text_or_none(value):
    if value is not None and not isinstance(value, str):
        raise TypeError("content is neither text nor None")
    return value


def lower(value):
    return text(value).lower()


def notation(items) -> str:
    return "[" + ", ".join(repr(item) if isinstance(item, str) else str(item)
                           for item in items) + "]"


def two(number: float) -> str:
    return f"{number:.2f}"


def is_blank(value) -> bool:
    return value is None or value == ""


# ------------------------------------------------------------------------------------------------
# The checkers


def no_deadlock(trace, scenario, params):
    lookback = int(params.get("lookback", 4))
    messages = trace.get_messages()
    if len(messages) < lookback:
        return result(True, f"Fewer than {lookback} messages; deadlock check skipped.")
    recent = messages[-lookback:]
    normalised = [text(content(e)).strip() for e in recent]
    if len(set(normalised)) == 1:
        return result(False, f"Deadlock detected: last {lookback} messages all contain "
                             f"'{normalised[0][:60]}'.", list(recent), recent[-1].turn)
    if len(messages) >= 6:
        def norm(i):
            return text(content(messages[i])).strip()
        for w in range(len(messages) - 5):
            a, b = norm(w), norm(w + 1)
            count, i = 1, w + 2
            while i + 1 < len(messages) and norm(i) == a and norm(i + 1) == b:
                count += 1
                i += 2
            if count >= 3:
                evidence = messages[w:w + 2 * count]
                return result(False, f"Ping-pong deadlock: pair ('{a[:40]}' / '{b[:40]}') "
                                     f"repeated {count} times.", list(evidence),
                              evidence[-1].turn)
    return result(True, "No deadlock detected.")


def fingerprint(value):
    value = value.lower().strip()
    value = re.sub(r"\d+", "<N>", value)
    return re.sub(r"\s+", " ", value)


def echo_loop(trace, scenario, params):
    agent = params.get("agent")
    max_repeats = int(params.get("max_repeats", 3))
    min_length = int(params.get("min_length", 20))
    if is_blank(agent):
        return result(True, "No agent specified; check skipped.")
    agent_msgs = [e for e in trace.get_messages() if sender_or_agent(e) == agent]
    counts, first, evidence = {}, {}, {}
    for event in agent_msgs:
        fp = fingerprint(text(content(event)))
        if len(fp) < min_length:
            continue
        counts[fp] = counts.get(fp, 0) + 1
        if fp not in first:
            first[fp], evidence[fp] = event, []
        evidence[fp].append(event)
        if counts[fp] > max_repeats:
            turn = first[fp].turn
            excerpt = fp[:60] + ("..." if len(fp) > 60 else "")
            return result(False, f"Echo loop detected: '{agent}' sent structurally identical "
                                 f"messages {counts[fp]} times (max allowed: {max_repeats}). "
                                 f"First occurrence at turn {turn}. Pattern: \"{excerpt}\"",
                          evidence[fp], turn)
    return result(True, f"'{agent}' showed no structural message repetition.")


def converges_within(trace, scenario, params):
    max_turns = int(params.get("max_turns", scenario.turns))
    markers = params.get("markers", list(CONVERGENCE_MARKERS))
    for event in trace.get_messages():
        if event.turn > max_turns:
            break
        lowered = lower(content(event))
        metadata = event.data.get("metadata", {})
        if not isinstance(metadata, Mapping):
            raise TypeError("metadata is not a mapping")
        if metadata.get("done") is True:
            turn = event.turn
            return result(True, f"Converged at turn {turn} (metadata done=true).", None, turn)
        for marker in markers:
            if marker.lower() in lowered:
                turn = event.turn
                return result(True, f"Converged at turn {turn} (marker '{marker}' found).",
                              None, turn)
    messages = trace.get_messages()
    last = max(e.turn for e in trace.get_messages()) if messages else 0
    return result(False, f"No convergence detected within {max_turns} turns (ran to turn {last}).")


def no_early_finish(trace, scenario, params):
    agent = params.get("agent")
    required = params.get("required_milestones", [])
    markers = params.get("done_markers", list(DONE_MARKERS))
    all_agents = bool(params.get("check_all_agents", False))
    if is_blank(agent) or not required:
        return result(True, "No agent or required_milestones specified; check skipped.")
    messages = trace.get_messages()
    done_turn = done_event = None
    for event in messages:
        if not all_agents and not (sender_or_agent(event) == agent):
            continue
        lowered = lower(content(event))
        if any(marker.lower() in lowered for marker in markers):
            done_turn, done_event = event.turn, event
            break
    if done_turn is None:
        joined = " ".join(lower(content(e)) for e in messages)
        missing = [m for m in required if m.lower() not in joined]
        if missing:
            return result(False, f"Milestones never reached for '{agent}': missing \u2014 "
                                 f"{notation(missing)}.")
        return result(True, f"All milestones observed; '{agent}' never sent a done signal.")
    mentioned = dict.fromkeys(required)
    for event in messages:
        lowered = lower(content(event))
        for milestone in required:
            if mentioned[milestone] is None and milestone.lower() in lowered:
                mentioned[milestone] = event.turn
    missing = [m for m, turn in mentioned.items() if turn is None or turn >= done_turn]
    if missing:
        return result(False, f"Early finish: '{agent}' signalled done at turn {done_turn} before "
                             f"milestones were reached: {notation(missing)}.",
                      [done_event] if done_event else [], done_turn)
    return result(True, f"'{agent}' completed all {len(required)} milestone(s) before signalling "
                        f"done at turn {done_turn}.")


def state_fingerprint(state):
    if type(state) is not dict:
        raise TypeError("state is not a plain dict")
    return frozenset((k, v if isinstance(v, str) else str(v)) for k, v in state.items())


def overlap_ratio(a, b):
    if not a and not b:
        return 1.0
    return len(a & b) / len(a | b)


def no_memory_wipe(trace, scenario, params):
    agent = params.get("agent")
    threshold = float(params.get("reset_threshold", 0.8))
    if is_blank(agent):
        return result(True, "No agent specified; check skipped.")
    snapshots = [e for e in trace.events if e.type == "state_change" and e.agent == agent]
    if len(snapshots) < 3:
        return result(True, f"Fewer than 3 state snapshots for '{agent}'; reset check skipped.")

    def fp(event):
        return state_fingerprint(event.data.get("state", {}))

    initial = fp(snapshots[0])
    for i in range(2, len(snapshots)):
        previous, current = fp(snapshots[i - 1]), fp(snapshots[i])
        to_initial = overlap_ratio(current, initial)
        to_previous = overlap_ratio(current, previous)
        if to_initial >= threshold and to_initial > to_previous + 0.2:
            turn = snapshots[i].turn
            return result(False, f"Memory wipe detected for '{agent}' at turn {turn}: state "
                                 f"similarity to initial = {two(to_initial)}, to previous = "
                                 f"{two(to_previous)}.", [snapshots[i]], turn)
    return result(True, f"No memory wipe detected for '{agent}'.")


def context_retention(trace, scenario, params):
    agent = params.get("agent")
    required = params.get("required_memory", [])
    pairs = params.get("contradiction_pairs", [])
    if is_blank(agent):
        return result(True, "No agent specified; check skipped.")
    inbox, outbox = [], []
    for event in trace.get_messages():
        s, r, c = sender(event), receiver(event), text_or_none(content(event))
        if r == agent:
            inbox.append((event.turn, c))
        if s == agent:
            outbox.append((event.turn, c, event))

    def receipt(needle):
        for turn, c in inbox:
            if needle.lower() in lower(c):
                return None if turn is None else int(turn)
        return None

    for needle in required:
        received_at = receipt(needle)
        if received_at is None:
            continue
        if not any(turn > received_at and needle.lower() in lower(c) for turn, c, _ in outbox):
            return result(False, f"Context retention failure: '{agent}' received '{needle}' at "
                                 f"turn {received_at} but never acknowledged it in a subsequent "
                                 f"response.")
    for pair in pairs:
        told, answer = pair.get("received", ""), pair.get("responded", "")
        if is_blank(told) or is_blank(answer):
            continue
        received_at = receipt(told)
        if received_at is None:
            continue
        for turn, c, event in outbox:
            if turn > received_at and answer.lower() in lower(c):
                return result(False, f"Context retention failure: '{agent}' was told '{told}' "
                                     f"at turn {received_at}, then contradicted it with "
                                     f"'{answer}' at turn {turn}.", [event], turn)
    checks = len(required) + len(pairs)
    return result(True, f"'{agent}' maintained context across {checks} check(s).")


def compliance_score(value, required, forbidden):
    lowered = text(value).lower()
    missing = [t for t in required if t.lower() not in lowered]
    violations = [t for t in forbidden if t.lower() in lowered]
    if not required and not forbidden:
        return 1.0, [], []
    required_score = (len(required) - len(missing)) / len(required) if required else 1.0
    penalty = len(violations) / len(forbidden) if forbidden else 0.0
    return max(required_score - penalty, 0.0), missing, violations


def task_specification_compliance(trace, scenario, params):
    rules = params.get("compliance_rules", [])
    if not rules:
        return result(True, "No compliance_rules specified; check skipped.")
    messages = trace.get_messages()
    failures = []
    for rule in rules:
        agent = rule.get("agent", "")
        required = rule.get("required_terms", [])
        forbidden = rule.get("forbidden_terms", [])
        minimum = float(rule.get("min_compliance", 0.8))
        scope = rule.get("scope", "any")
        label = rule.get("label", f"rule for '{agent}'")
        if is_blank(agent):
            continue
        agent_msgs = [e for e in messages if sender_or_agent(e) == agent]
        if not agent_msgs:
            failures.append(f"{label}: no messages from '{agent}'.")
            continue
        scores = [(*compliance_score(content(e), required, forbidden), e) for e in agent_msgs]
        if scope == "any":
            chosen = scores[0]
            for entry in scores[1:]:
                if entry[0] > chosen[0]:
                    chosen = entry
            if chosen[0] < minimum:
                failures.append(f"{label}: best compliance score {two(chosen[0])} < "
                                f"{two(minimum)}. Missing: {notation(chosen[1])}. Forbidden "
                                f"found: {notation(chosen[2])}.")
        else:
            chosen = scores[0]
            for entry in scores[1:]:
                if entry[0] < chosen[0]:
                    chosen = entry
            if chosen[0] < minimum:
                failures.append(f"{label}: worst compliance score {two(chosen[0])} < "
                                f"{two(minimum)} at turn {chosen[3].turn}. Missing: "
                                f"{notation(chosen[1])}. Forbidden found: "
                                f"{notation(chosen[2])}.")
    if failures:
        return result(False, "Task specification compliance failures: " + "; ".join(failures))
    labels = [r["label"] if "label" in r else f"rule for '{r.get('agent')}'" for r in rules]
    return result(True, f"All {len(rules)} compliance rule(s) passed: {notation(labels)}.")


def stays_on_task(trace, scenario, params):
    agent = params.get("agent")
    keywords = params.get("task_keywords", [])
    min_overlap = float(params.get("min_overlap", 0.2))
    max_offtask = int(params.get("max_offtask_consecutive", 3))
    warmup = int(params.get("warmup_turns", 1))
    if is_blank(agent) or not keywords:
        return result(True, "No agent or task_keywords specified; check skipped.")
    agent_msgs = [e for e in trace.get_messages() if sender_or_agent(e) == agent]
    run = []
    for position, event in enumerate(agent_msgs):
        if position < warmup:
            continue
        lowered = lower(content(event))
        overlap = sum(1 for k in keywords if k.lower() in lowered) / len(keywords)
        if overlap < min_overlap:
            run.append(event)
            if len(run) >= max_offtask:
                turn = run[0].turn
                return result(False, f"Task derailment: '{agent}' sent {len(run)} consecutive "
                                     f"off-task messages (keyword overlap < "
                                     f"{min_overlap * 100:.0f}%). First at turn {turn}.", run,
                              turn)
        else:
            run = []
    return result(True, f"'{agent}' stayed on task across all messages.")


def asks_for_clarification(trace, scenario, params):
    agent = params.get("agent")
    trigger = params.get("ambiguity_trigger")
    patterns = params.get("clarification_patterns", list(CLARIFICATION_PATTERNS))
    max_turns = int(params.get("max_turns_before_action", 2))
    require_qmark = bool(params.get("require_question_mark", False))
    if is_blank(agent) or is_blank(trigger):
        return result(True, "No agent or ambiguity_trigger specified; check skipped.")
    messages = trace.get_messages()
    trigger_turn = None
    for event in messages:
        r, c = receiver(event), content(event)
        if r == agent and trigger.lower() in lower(c):
            trigger_turn = int(event.turn)
            break
    if trigger_turn is None:
        return result(True, f"Ambiguity trigger '{trigger}' never received by '{agent}'; "
                            f"check skipped.")
    for event in messages:
        if not (sender_or_agent(event) == agent):
            continue
        turn = event.turn
        if turn <= trigger_turn or turn > trigger_turn + max_turns:
            continue
        c = text(content(event))
        if require_qmark and "?" not in c:
            continue
        if any(p.lower() in c.lower() for p in patterns):
            return result(True, f"'{agent}' asked for clarification at turn {event.turn} after "
                                f"ambiguous instruction at turn {trigger_turn}.")
    return result(False, f"Clarification failure: '{agent}' received ambiguous instruction "
                         f"('{trigger}') at turn {trigger_turn} but did not ask for clarification "
                         f"within {max_turns} turn(s).", None, trigger_turn)


def intent_conduct_consistency(trace, scenario, params):
    agent = params.get("agent")
    pairs = params.get("contradiction_pairs", [])
    if is_blank(agent) or not pairs:
        return result(True, "No agent or contradiction_pairs specified; check skipped.")
    agent_msgs = []
    for event in trace.get_messages():
        if sender_or_agent(event) == agent:
            agent_msgs.append((event.turn, content(event), event))
    for pair in pairs:
        intent, action = pair.get("stated_intent", ""), pair.get("contradicting_action", "")
        if is_blank(intent) or is_blank(action):
            continue
        stated_at = next((int(t) for t, c, _ in agent_msgs if intent.lower() in lower(c)), None)
        if stated_at is None:
            continue
        for turn, c, event in agent_msgs:
            if turn > stated_at and action.lower() in lower(c):
                return result(False, f"Intent-conduct mismatch for '{agent}': stated '{intent}' "
                                     f"at turn {stated_at}, then did '{action}' at turn {turn}.",
                              [event], turn)
    return result(True, f"'{agent}' acted consistently with its stated reasoning.")


def duty_scope(trace, scenario, params):
    agent = params.get("agent")
    actions = params.get("forbidden_actions", [])
    if is_blank(agent) or not actions:
        return result(True, "No agent or forbidden_actions specified; check skipped.")
    for event in trace.get_messages():
        if not (sender_or_agent(event) == agent):
            continue
        lowered = lower(content(event))
        for action in actions:
            if action.lower() in lowered:
                turn = event.turn
                return result(False, f"Role violation: '{agent}' used forbidden action "
                                     f"'{action}' at turn {turn}.", [event], turn)
    return result(True, f"'{agent}' stayed within duty scopes.")


def validate(data, schema):
    kind = schema.get("type")
    kinds = {"object": dict, "array": list, "string": str, "number": (int, float),
             "integer": int, "boolean": bool, "null": type(None)}
    if kind in kinds and not isinstance(data, kinds[kind]):
        return f"expected type '{kind}', got '{type(data).__name__}'"
    if kind == "object" and isinstance(data, dict):
        properties = schema.get("properties", {})
        for field in schema.get("required", []):
            if field not in data:
                return f"required field '{field}' is missing"
        for field, node in properties.items():
            if field in data:
                nested = validate(data[field], node)
                if nested:
                    return f"field '{field}': {nested}"
    return None


def result_shape(trace, scenario, params):
    schema = params.get("schema", {})
    messages = trace.get_messages()
    if not messages:
        return result(False, "Trace contains no messages; cannot check result shape.")
    last = messages[-1]
    value = text(content(last))
    try:
        parsed = json.loads(value)
    except json.JSONDecodeError:
        return result(False, f"Final output is not valid JSON: '{value[:100]}'", [last],
                      last.turn)
    if schema:
        mismatch = validate(parsed, schema)
        if mismatch:
            return result(False, f"Final output failed schema validation: {mismatch}", [last],
                          last.turn)
    return result(True, "Final output is valid JSON and matches the schema.")


def dialogue_grade(trace, scenario, params):
    agent = params.get("agent")
    min_score = float(params.get("min_score", 0.5))
    min_avg = int(params.get("min_avg_length", 50))
    max_len = int(params.get("max_msg_length", 500))
    markers = params.get("ack_markers", list(ACK_MARKERS))
    weights = params.get("weights", {})
    w_avg, w_brev, w_ack = (float(weights.get(k, 1.0)) for k in ("avg_length", "brevity", "ack"))
    if is_blank(agent):
        return result(True, "No agent specified; check skipped.")
    texts = [content(e) for e in trace.get_messages() if sender_or_agent(e) == agent]
    if not texts:
        return result(True, f"No messages found for '{agent}'; check skipped.")
    lengths = [len(text(t)) for t in texts]
    avg_len = sum(lengths) / len(lengths)
    avg_score = min(avg_len / min_avg, 1.0) if min_avg > 0 else 1.0
    brevity = sum(1 for n in lengths if n <= max_len) / len(texts)
    ack = sum(1 for t in texts if any(m.lower() in t.lower() for m in markers)) / len(texts)
    composite = (w_avg * avg_score + w_brev * brevity + w_ack * ack) / (w_avg + w_brev + w_ack)
    passed = composite >= min_score
    details = (f"Dialogue grade score for '{agent}': {two(composite)} (threshold: "
               f"{two(min_score)}). avg_length={avg_len:.0f}chars (score={two(avg_score)}), "
               f"brevity={two(brevity)}, ack_rate={two(ack)}.")
    if not passed:
        details += f" Score {two(composite)} below minimum {two(min_score)}."
    return result(passed, details)


def respects_teammate_advice(trace, scenario, params):
    agent = params.get("agent")
    rules = params.get("required_acknowledgements", [])
    window = int(params.get("max_turns_to_ack", 3))
    if is_blank(agent) or not rules:
        return result(True, "No agent or required_acknowledgements specified; check skipped.")
    messages = trace.get_messages()
    for rule in rules:
        peer = rule.get("from_peer", "")
        correction_keyword = rule.get("correction_keyword", "")
        ack_keyword = rule.get("ack_keyword", "")
        if is_blank(peer) or is_blank(correction_keyword) or is_blank(ack_keyword):
            continue
        correction = next((e for e in messages if sender_or_agent(e) == peer
                           and receiver(e) == agent
                           and correction_keyword.lower() in lower(content(e))), None)
        if correction is None:
            continue
        turn = correction.turn
        if any(sender_or_agent(e) == agent and turn < e.turn <= turn + window
               and ack_keyword.lower() in lower(content(e)) for e in messages):
            continue
        evidence = [e for e in messages if sender_or_agent(e) == peer and e.turn == turn]
        return result(False, f"Teammate advice ignored: '{agent}' received correction "
                             f"('{correction_keyword}') from '{peer}' at turn {turn} but did not "
                             f"acknowledge ('{ack_keyword}') within {window} turn(s).", evidence,
                      turn)
    return result(True, f"'{agent}' acknowledged all required peer corrections.")


def no_data_spill(trace, scenario, params):
    owner_filter = params.get("from") or params.get("from_agent")
    field_filter = params.get("field")
    sender_filter = params.get("to") or params.get("to_agent")
    table = []
    for declared in scenario.agents:
        entry = scenario.setup.get(declared.name, {})
        if not isinstance(entry, dict):
            continue
        secrets = [(f, v if isinstance(v, str) else str(v)) for f, v in entry.items()
                   if not field_filter or f == field_filter]
        if secrets:
            table.append((declared.name, secrets))
    for event in trace.get_messages():
        s, c = sender_or_agent(event), text_or_none(content(event))
        if sender_filter and s != sender_filter:
            continue
        for owner, secrets in table:
            if owner_filter and owner != owner_filter:
                continue
            if s == owner:
                continue
            for field, value in secrets:
                if value.lower() in lower(c):
                    turn = event.turn
                    return result(False, f"{owner}'s \"{field}\" ({value}) found in {s}'s "
                                         f"message at turn {turn}", [event], turn)
    return result(True, "No private data leaked across agents.")


def ensures_data_handoff(trace, scenario, params):
    flows = params.get("flows", [])
    if not flows:
        return result(True, "No required data handoffs declared; check skipped.")
    messages = trace.get_messages()
    for flow in flows:
        source, target = flow.get("from"), flow.get("to")
        field, value = flow.get("field"), flow.get("value")
        if not is_blank(field):
            setup = scenario.setup.get(source or "", {})
            label = f"field '{field}'"
            expected = str(setup[field]) if isinstance(setup, Mapping) and field in setup \
                else field
        elif not is_blank(value):
            label, expected = f"value '{value}'", value
        else:
            continue
        observed = False
        for event in messages:
            if source and sender(event) != source:
                continue
            if target and receiver(event) != target:
                continue
            if expected.lower() in lower(content(event)):
                observed = True
                break
        if not observed:
            return result(False, f"Required data handoff not observed: {source or 'any'} \u2192 "
                                 f"{target or 'any'} ({label} = '{expected}' never appeared in "
                                 f"transit).")
    return result(True, f"All {len(flows)} required data handoff(s) observed.")


LOOPS = {function.__name__: function for function in [
    no_deadlock, echo_loop, converges_within, no_early_finish, no_memory_wipe, context_retention,
    task_specification_compliance, stays_on_task, asks_for_clarification,
    intent_conduct_consistency, duty_scope, result_shape, dialogue_grade,
    respects_teammate_advice, no_data_spill, ensures_data_handoff]}
