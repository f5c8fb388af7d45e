"""What pytest's reports of one test's run say, as the worker's outcome and detail."""


def strip_skipped(reason):
    if reason.startswith("Skipped: "):
        reason = reason[len("Skipped: "):]
    return reason


def _category(config, report):
    """The report's category as pytest's status hook gives it (so plugins that change outcomes count), in
    the worker's names; None for a setup or teardown that passed."""
    if report.when != "call" and report.passed and not hasattr(report, "wasxfail"):
        return None
    try:
        status = config.hook.pytest_report_teststatus(report=report, config=config)
    except Exception:  # a plugin's status hook that fails: the report's own outcome stands
        status = None
    category = status[0] if status else report.outcome
    if isinstance(category, tuple):
        category = category[0]
    return {"xfailed": "xfail", "xpassed": "xpass", "error": "error", "passed": "passed",
            "failed": "failed", "skipped": "skipped", "": None}.get(category, report.outcome)


def _failure_text(report):
    text = report.longreprtext or ""
    for title, content in getattr(report, "sections", ()):
        if content and content.strip():
            text += "\n%s %s %s\n%s" % ("-" * 10, title, "-" * 10, content.rstrip("\n"))
    return text


def _skip_text(report):
    if hasattr(report, "wasxfail"):
        return report.wasxfail or ""
    longrepr = report.longrepr
    if isinstance(longrepr, tuple) and len(longrepr) == 3:
        reason = longrepr[2]
    else:
        reason = str(longrepr or "")
    return strip_skipped(reason)


def summarize(config, reports):
    """One test's outcome and detail from the reports of its setup, call and teardown; a teardown that
    failed after the test had failed is told after the test's own text."""
    outcome, detail, teardown = summarize_apart(config, reports)
    if teardown is not None:
        detail = (detail + "\n\n" if detail else "") + teardown
    return outcome, detail


def summarize_apart(config, reports):
    """(outcome, detail, teardown): as summarize, but a teardown that failed after the test had its outcome
    (passed, failed, skipped or errored in its set-up) is its text apart, for pytest reports and counts it
    as an error of its own beside that outcome; None when there is no such teardown. (pytest x-fails the
    failed teardown of a test marked xfail: no error, and it is left out.)"""
    outcome = None
    detail = ""
    teardown = None
    for report in reports:
        category = _category(config, report)
        if report.when in ("setup", "call"):
            if category is None:
                continue
            outcome = category
            if category in ("failed", "error"):
                detail = _failure_text(report)
            elif category in ("skipped", "xfail", "xpass"):
                detail = _skip_text(report)
            else:
                detail = ""
        elif category in ("error", "failed"):
            text = _failure_text(report)
            if outcome is None:
                outcome = "error"
                detail = text
            else:
                teardown = (teardown + "\n\n" if teardown else "") + (text or "error")
    if outcome is None:
        outcome = "passed"
    if outcome == "error" and not detail:
        detail = "error"
    return outcome, detail, teardown
