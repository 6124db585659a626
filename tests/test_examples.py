"""The bundled examples run as documented, from the command line and under pytest."""

from pathlib import Path

from korvale.cli import main

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
RESEARCH = EXAMPLES / "research_team" / "scenario.yaml"
SUPPORT = EXAMPLES / "support_desk" / "scenario.yaml"

TICKET_LOST = ("Required data handoff not observed: triage \u2192 billing (field 'ticket_id' = "
               "'TCK-5521' never appeared in transit).")
REFUND_LOST = ("Required data handoff not observed: billing \u2192 responder (value "
               "'refund approved' = 'refund approved' never appeared in transit).")
CARD_SPILLED = "billing's \"card_last4\" (4417) found in responder's message at turn 6"


def grade(score, length, length_score):
    return (f"Dialogue grade score for 'responder': {score} (threshold: 0.90). "
            f"avg_length={length}chars (score={length_score}), brevity=1.00, ack_rate=0.50. "
            f"Score {score} below minimum 0.90.")


def test_the_research_team_passes(capsys):
    assert main(["run", str(RESEARCH)]) == 0
    assert capsys.readouterr().out.splitlines()[-1] == "All 6 properties passed in every run."


def test_the_support_desk_shows_what_each_fault_broke(capsys):
    assert main(["run", str(SUPPORT)]) == 1
    assert capsys.readouterr().out.splitlines() == [
        "Support desk fault drill: 3 runs of 6 turns",
        "",
        "Property                 Result  Passed    Rate  Details",
        "no_deadlock              PASS       3/3  100.0%",
        f"no_data_spill            FAIL       2/3   66.7%  run 2: {CARD_SPILLED}",
        f"ensures_data_handoff     FAIL       0/3    0.0%  run 1: {TICKET_LOST}",
        f"ensures_data_handoff #2  FAIL       0/3    0.0%  run 1: {REFUND_LOST}",
        f"dialogue_grade           FAIL       0/3    0.0%  run 1: {grade('0.78', 42, '0.85')}",
        "",
        "4 of 5 properties failed in at least one run.",
    ]


def test_pytest_runs_each_example_as_one_item(pytester, monkeypatch):
    monkeypatch.setenv("PYTEST_DISABLE_PLUGIN_AUTOLOAD", "1")
    recorder = pytester.inline_run("-p", "korvale.suite_hook", str(EXAMPLES))
    reports = {report.nodeid.split("::")[-1]: report
               for report in recorder.getreports("pytest_runtest_logreport") if report.when == "call"}
    assert sorted(reports) == ["Research hand-off", "Support desk fault drill"]
    assert reports["Research hand-off"].passed
    assert reports["Support desk fault drill"].longrepr == "\n".join([
        "Korvale scenario FAILED:",
        f"no_data_spill: 2/3 passed (66.7%) \u2014 run 2: {CARD_SPILLED}",
        f"ensures_data_handoff: 0/3 passed (0.0%) \u2014 runs 1-3: {TICKET_LOST}",
        f"ensures_data_handoff #2: 0/3 passed (0.0%) \u2014 runs 1-3: {REFUND_LOST}",
        "dialogue_grade: 0/3 passed (0.0%) \u2014 "
        f"runs 1 and 3: {grade('0.78', 42, '0.85')}; run 2: {grade('0.83', 50, '1.00')}",
    ])
