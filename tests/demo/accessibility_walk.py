#!/usr/bin/python3
"""The demonstration bench driven through the accessibility bus, as a screen reader user drives it.

Starts kelvara_demo_bench (its local cloud, simulated vehicle and the program's window), then, each
control found by its accessible role and name and used by its accessible action (never by a
synthetic click, but for one dropdown): signs in with the bench's account, chooses the bench's
vehicle by hand (its model year with the pointer through xdotool, moved across the list's entries
before the click, which must choose nothing), runs the test, generates the report, opens Reports
and the Account page through the account menu, signs out and stops the bench. Every wait ends at a
deadline, and a failure names its step.

    accessibility_walk.py <kelvara_demo_bench> <screenshot folder>

Runs on the X server of xvfb-run, inside dbus-run-session (a private session bus, on which the
accessibility bus is started) and with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1. Needs root (the bench's
network namespace), node (the cloud emulators), python3-pyatspi and xdotool; skips without them.
"""

import importlib.util
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIP_MARK = "[  SKIPPED ] "
BENCH_START = 180  # the emulators and the network namespace come up first
STEP = 60
READING = 120
LIST_OPENS = 5  # a list or menu without the entry by then is asked for again


def skip(reason):
    print(SKIP_MARK + reason)
    sys.exit(0)


# Imported once the session's services are told of the temporary home (see isolate_session): the
# import starts the accessibility bus.
pyatspi = None


class StepFailed(Exception):
    pass


def within(seconds, what, probe):
    """Polls `probe` until it gives something, at most `seconds`; a failure names `what`."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            found = probe()
        except Exception:  # the tree changes under the walk: ask again
            found = None
        if found:
            return found
        if time.monotonic() >= deadline:
            raise StepFailed(f"{what}: not within {seconds} s")
        time.sleep(0.1)


def has_state(accessible, state):
    try:
        return accessible.getState().contains(state)
    except Exception:
        return False


def showing(accessible):
    return has_state(accessible, pyatspi.STATE_SHOWING)


def shown_descendants(accessible):
    """Every shown accessible below `accessible`; a hidden one is passed by with its children."""
    for index in range(accessible.childCount):
        child = accessible.getChildAtIndex(index)
        if child is None or not showing(child):
            continue
        yield child
        yield from shown_descendants(child)


def actions_of(accessible):
    action = accessible.queryAction()
    return [action.getName(index) for index in range(action.nActions)]


def do_action(accessible, name):
    """Runs the accessible action `name` of `accessible`."""
    names = actions_of(accessible)
    if name not in names:
        raise StepFailed(f"{accessible.name!r} offers no {name} action, only {names}")
    accessible.queryAction().doAction(names.index(name))


def labelled(accessible, label):
    """Whether a label named `label` names `accessible` (a combo box's name is its value here)."""
    for relation in accessible.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            for index in range(relation.getNTargets()):
                if relation.getTarget(index).name == label:
                    return True
    return False


def open_list(box):
    """The shown list of the dropdown `box`, or None while it is closed."""
    return next((a for a in shown_descendants(box) if a.getRole() == pyatspi.ROLE_LIST), None)


def list_entry(shown_list, item):
    """The entry named `item` of an open list, whether or not it is scrolled into view."""
    for index in range(shown_list.childCount):
        entry = shown_list.getChildAtIndex(index)
        if entry is not None and entry.getRole() == pyatspi.ROLE_LIST_ITEM and entry.name == item:
            return entry
    return None


def describe_dropdown(box):
    """What the dropdown `box` holds, for a failure's text; best effort."""
    try:
        entries = []
        for index in range(box.childCount):
            candidate = box.getChildAtIndex(index)
            if candidate is not None and candidate.getRole() == pyatspi.ROLE_LIST:
                entries += [candidate.getChildAtIndex(row).name for row in range(candidate.childCount)]
        enabled = "enabled" if has_state(box, pyatspi.STATE_ENABLED) else "disabled"
        shown = "open" if open_list(box) is not None else "closed"
        return f"the dropdown shows {box.name!r}, {enabled}, its list {shown}, holding {entries}"
    except Exception as failure:
        return f"the dropdown could not be read ({failure})"


def pointer(*arguments):
    """Drives the X server's pointer as a mouse does (xdotool, through the XTEST extension)."""
    subprocess.run(["xdotool", *arguments], check=True, timeout=30)


def point_at(accessible, offset=0):
    """Moves the pointer onto the middle of `accessible`, `offset` pixels below it."""
    box = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    pointer("mousemove", str(box.x + box.width // 2), str(box.y + box.height // 2 + offset))


def marked(entry):
    """Whether the open list has marked `entry`, as it marks the entry under the pointer."""
    entry.clearCache()
    return has_state(entry, pyatspi.STATE_SELECTED)


def slug(label):
    return label.lower().replace(" ", "_")


class Bench:
    """The bench program and what it prints; ended by its PID."""

    def __init__(self, program):
        self.lines = []
        self.process = subprocess.Popen([program], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                        start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.rstrip("\n"))

    def output(self):
        return "\n".join(self.lines)

    def printed(self, pattern):
        """The first match of `pattern` in what the bench printed, or None."""
        return re.search(pattern, self.output(), re.MULTILINE)

    def stop(self, seconds):
        """Asks the bench to stop as Ctrl+C does and waits for it; the exit code, or None."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(10)
            return None


class Walk:
    def __init__(self, bench, screenshots):
        self.bench = bench
        self.screenshots = screenshots
        self.pictures = 0
        self.window = None

    def picture(self, step):
        """A picture of the screen after `step`, for a person to look at; best effort."""
        self.pictures += 1
        name = os.path.join(self.screenshots, f"{self.pictures:02d}_{step}.png")
        subprocess.run(["import", "-window", "root", name], check=False, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def shown_texts(self):
        """The names of the shown labels, buttons and dropdowns, what a person would read; best effort."""
        if self.window is None:
            return []
        try:
            readable = (pyatspi.ROLE_LABEL, pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_COMBO_BOX)
            return [a.name for a in shown_descendants(self.window) if a.name and a.getRole() in readable]
        except Exception:
            return []

    def find(self, role, name, seconds=STEP, enabled=True):
        """The shown control of `role` named `name`, enabled unless told otherwise."""
        def probe():
            for accessible in shown_descendants(self.window):
                if accessible.getRole() == role and accessible.name == name:
                    if not enabled or has_state(accessible, pyatspi.STATE_ENABLED):
                        return accessible
            return None
        state = "enabled " if enabled else ""
        return within(seconds, f"{state}{role} {name!r}", probe)

    def find_labelled(self, role, label, seconds=STEP):
        def probe():
            for accessible in shown_descendants(self.window):
                if accessible.getRole() == role and labelled(accessible, label):
                    return accessible
            return None
        return within(seconds, f"{role} labelled {label!r}", probe)

    def press(self, role, name, action="Press", seconds=STEP):
        do_action(self.find(role, name, seconds), action)

    def choose(self, label, item):
        """Opens the dropdown labelled `label` and chooses `item` of its list (a dropdown's name is
        its choice), unless it shows `item` already. A list that has not opened or does not hold the
        entry within LIST_OPENS seconds is asked for again, as a person would press again."""
        box = self.find_labelled(pyatspi.ROLE_COMBO_BOX, label)
        within(STEP, f"{label!r} enabled", lambda: has_state(box, pyatspi.STATE_ENABLED))
        if box.name == item:
            return

        ask_again_at = 0.0

        def entry():
            # An open list without the entry is closed first (the action toggles the list), then
            # opened again at the next look, which gives the bus a fresh list.
            nonlocal ask_again_at
            box.clearCache()
            shown_list = open_list(box)
            found = list_entry(shown_list, item) if shown_list is not None else None
            if found is None and time.monotonic() >= ask_again_at:
                ask_again_at = time.monotonic() + (LIST_OPENS if shown_list is None else 0)
                do_action(box, "ShowMenu")
            return found
        try:
            do_action(within(STEP, f"{item!r} in the open {label!r} list", entry), "Toggle")
        except StepFailed as failure:
            raise StepFailed(f"{failure}; {describe_dropdown(box)}") from None
        within(STEP, f"{label!r} showing {item!r}, its list closed",
               lambda: box.name == item and open_list(box) is None)

    def choose_by_pointer(self, label, item):
        """Chooses `item` of the dropdown labelled `label` with the pointer, as a hurried hand does:
        a click opens the list, the pointer moves over the entry under it and across every entry,
        which chooses nothing, then a click on `item` chooses it."""
        box = self.find_labelled(pyatspi.ROLE_COMBO_BOX, label)
        within(STEP, f"{label!r} enabled", lambda: has_state(box, pyatspi.STATE_ENABLED))
        before = box.name
        point_at(box)
        pointer("click", "1")
        shown_list = within(STEP, f"the {label!r} list opened by a click", lambda: open_list(box))
        self.picture(f"{slug(label)}_opened_by_pointer")
        entries = [shown_list.getChildAtIndex(index) for index in range(shown_list.childCount)]
        for entry in [entries[0]] + entries:
            for offset in (-2, 2):
                point_at(entry, offset)
                within(STEP, f"the {label!r} list following the pointer to {entry.name!r}",
                       lambda: marked(entry) or open_list(box) is None)
                box.clearCache()
                if open_list(box) is None or box.name != before:
                    raise StepFailed(f"moving the pointer to {entry.name!r} in the {label!r} list chose "
                                     f"{box.name!r}; {describe_dropdown(box)}")
        self.picture(f"{slug(label)}_after_pointer_moves")
        point_at(within(STEP, f"{item!r} in the open {label!r} list", lambda: list_entry(shown_list, item)))
        pointer("click", "1")
        within(STEP, f"{label!r} showing {item!r} after the click, its list closed",
               lambda: box.name == item and open_list(box) is None)
        pointer("mousemove", "0", "0")  # off the window, so no later list opens under the pointer

    def open_window(self):
        desktop = pyatspi.Registry.getDesktop(0)

        def probe():
            for application in desktop:
                if application is None:
                    continue
                for frame in application:
                    if frame is not None and frame.name == "Kelvara Desktop" and showing(frame):
                        return frame
            return None
        self.window = within(BENCH_START, "the program's window on the accessibility bus", probe)

    def sign_in(self):
        account = within(BENCH_START, "the bench's account", lambda: self.bench.printed(
            r"^\s+e-mail\s+(\S+)\n\s+password\s+(\S.*)$"))
        email, password = account.group(1), account.group(2).strip()
        self.open_window()
        self.find(pyatspi.ROLE_TEXT, "Email").queryEditableText().setTextContents(email)
        self.find(pyatspi.ROLE_PASSWORD_TEXT, "Password").queryEditableText().setTextContents(password)
        self.picture("sign_in")
        self.press(pyatspi.ROLE_PUSH_BUTTON, "Sign in")
        self.find(pyatspi.ROLE_PUSH_BUTTON, "Select manually", seconds=STEP)
        self.picture("signed_in")

    def choose_vehicle(self):
        choice = within(STEP, "the bench's vehicle", lambda: self.bench.printed(
            r"choose the vehicle manually: ([^;]+);"))
        brand, model, year, variant = choice.group(1).split(", ")
        self.press(pyatspi.ROLE_PUSH_BUTTON, "Select manually")
        self.choose("Brand", brand)
        self.choose("Model", model)
        self.choose_by_pointer("Model year", year)
        self.choose("Variant", variant)
        self.picture("vehicle_chosen")
        self.press(pyatspi.ROLE_PUSH_BUTTON, "Use this vehicle")
        self.find(pyatspi.ROLE_PUSH_BUTTON, "Start test")
        self.picture("vehicle_confirmed")

    def run_test(self):
        self.press(pyatspi.ROLE_PUSH_BUTTON, "Start test")
        self.find(pyatspi.ROLE_PUSH_BUTTON, "Stop test")
        self.picture("test_running")
        self.find(pyatspi.ROLE_PUSH_BUTTON, "Generate report", seconds=READING)
        self.picture("reading_finished")

    def generate_report(self):
        self.press(pyatspi.ROLE_PUSH_BUTTON, "Generate report")
        self.find(pyatspi.ROLE_PUSH_BUTTON, "View PDF", seconds=READING)
        self.picture("report_ready")

    def open_reports(self):
        self.press(pyatspi.ROLE_PAGE_TAB, "Reports")
        self.find(pyatspi.ROLE_LABEL, "My Battery Reports")
        self.find(pyatspi.ROLE_PUSH_BUTTON, "View PDF")
        self.picture("reports")

    def open_menu_entry(self, entry):
        """Opens the account menu and presses its `entry`; a menu that has not shown the entry
        within LIST_OPENS seconds is asked for again (asking opens a closed menu only)."""
        menu = self.find(pyatspi.ROLE_PUSH_BUTTON, "Account menu")
        asked_at = -float(LIST_OPENS)

        def shown_entry():
            nonlocal asked_at
            found = next((a for a in shown_descendants(menu) if a.getRole() == pyatspi.ROLE_MENU_ITEM
                          and a.name == entry and has_state(a, pyatspi.STATE_ENABLED)), None)
            if found is None and time.monotonic() >= asked_at + LIST_OPENS:
                asked_at = time.monotonic()
                do_action(menu, "ShowMenu")
            return found
        do_action(within(STEP, f"enabled menu entry {entry!r}", shown_entry), "Press")

    def open_account(self):
        self.open_menu_entry("Account")
        self.find(pyatspi.ROLE_LABEL, "Your Kelvara account and test balance.")
        self.find(pyatspi.ROLE_LABEL, "Desktop \u00b7 Linux \u00b7 DoIP")
        self.picture("account")

    def sign_out(self):
        self.open_menu_entry("Sign out")
        self.find(pyatspi.ROLE_PUSH_BUTTON, "Sign in")
        self.picture("signed_out")


def isolate_session(home):
    """Points this process, and the services the private session bus starts for it, at `home`, so
    that neither the accessibility bus nor the keyring touches the user's own folders."""
    runtime = os.path.join(home, "run")
    os.makedirs(runtime, mode=0o700)
    folders = {"HOME": home, "XDG_RUNTIME_DIR": runtime}
    for name in ("DATA", "CONFIG", "CACHE"):
        folders[f"XDG_{name}_HOME"] = os.path.join(home, name.lower())
    os.environ.update(folders)
    os.environ.pop("QT_QPA_PLATFORM", None)
    subprocess.run(["dbus-update-activation-environment"] + [f"{key}={value}" for key, value in folders.items()],
                   check=True, timeout=30)


def secret_service_registered():
    answer = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                             "string:org.freedesktop.secrets"], capture_output=True, text=True, timeout=10)
    return "boolean true" in answer.stdout


def start_keyring():
    """An unlocked keyring of its own on the session bus, so that storing the session asks nothing;
    None when gnome-keyring is not installed."""
    if not shutil.which("gnome-keyring-daemon"):
        return None
    keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               text=True)
    keyring.stdin.write("kelvara-accessibility-walk")
    keyring.stdin.close()
    within(10, "the keyring on the session bus", secret_service_registered)
    return keyring


def walk_through(program, screenshots):
    bench = Bench(program)
    walk = Walk(bench, screenshots)
    step = "start"
    try:
        for step, run in (("sign in", walk.sign_in), ("choose the vehicle", walk.choose_vehicle),
                          ("run the test", walk.run_test), ("generate the report", walk.generate_report),
                          ("open Reports", walk.open_reports), ("open Account", walk.open_account),
                          ("sign out", walk.sign_out)):
            run()
            print(f"done: {step}", flush=True)
    except Exception as failure:
        walk.picture("failed")
        shown = " | ".join(walk.shown_texts())
        code = bench.stop(60)
        print(f"FAILED at '{step}': {failure}\n----- the window showed: {shown}\n"
              f"----- bench output (exit {code}):\n{bench.output()}")
        return 1
    code = bench.stop(60)
    if code != 128 + signal.SIGTERM or not bench.printed(r"^bench: stopped"):
        print(f"the bench did not stop cleanly (exit {code}):\n{bench.output()}")
        return 1
    print("walked through the window by its accessible actions")
    return 0


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    program, screenshots = sys.argv[1], sys.argv[2]
    if importlib.util.find_spec("pyatspi") is None:
        skip("python3-pyatspi is not installed (scripts/install-deps.sh installs it)")
    if os.geteuid() != 0:
        skip("the bench's network namespace needs root")
    if not shutil.which("xdotool"):
        skip("xdotool is not installed (scripts/install-deps.sh installs it)")
    if not shutil.which("node"):
        skip("node is not installed, so the cloud emulators cannot run (scripts/install-deps.sh installs it)")
    os.makedirs(screenshots, exist_ok=True)
    for old in os.listdir(screenshots):
        if old.endswith(".png"):
            os.remove(os.path.join(screenshots, old))
    with tempfile.TemporaryDirectory(prefix="kelvara-a11y-") as home:
        isolate_session(home)
        global pyatspi
        import pyatspi
        keyring = start_keyring()
        try:
            return walk_through(program, screenshots)
        finally:
            if keyring:
                keyring.terminate()
                keyring.wait(10)


if __name__ == "__main__":
    sys.exit(main())
