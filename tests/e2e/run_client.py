"""Opens the client under Wine for a person: on their display, or on a private
Xvfb with a screenshot of every tab saved into the build tree when there is no
display."""
import argparse
import sys

from wine_harness import BUILD, Desktop, Display, Profile, Wine, start_service


# Tab buttons left to right, and a control that only that tab shows.
TABS = [(200, "chat"), (201, "network"), (231, "access"), (230, "account"), (202, "updates"),
        (260, "files")]
MARKS = {113: 200, 222: 201, 250: 231, 101: 230, 203: 202, 270: 260}


def shown_tab(controls):
    return next((tab for c in controls for mark, tab in MARKS.items()
                 if c["id"] == mark and c["visible"]), None)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--profile", default="run",
                        help="name of the profile (LOCALAPPDATA) inside the run's Wine prefix")
    parser.add_argument("--fresh", action="store_true", help="start from an empty profile")
    args, client_args = parser.parse_known_args()

    run_dir = BUILD.parent / "run"
    service = start_service(run_dir / "devservice-ca", "--state", str(run_dir / "service-state.json"))
    print(f"service stand-in: {service.base}", flush=True)
    display = Display()
    wine = Wine(run_dir / "wineprefix", display)
    profile = Profile(wine, args.profile, keep=not args.fresh)
    print(f"profile: {profile.root}", flush=True)
    client = wine.start(profile, *client_args)
    desktop = Desktop(wine)
    try:
        desktop.wait_main_window(timeout=90)
        if display.process is None:
            print(f"client running on display {display.name}; close its window to finish",
                  flush=True)
            return client.wait()
        for tab_id, name in TABS:
            _, controls = desktop.controls()
            desktop.click(next(c for c in controls if c["id"] == tab_id))
            desktop.wait_controls(lambda m, cs: shown_tab(cs) == tab_id, f"the {name} tab")
            shot = display.screenshot(run_dir / "screenshots" / f"tab-{name}.png")
            print(f"screenshot: {shot}", flush=True)
        desktop.close_main_window()
        return client.wait(60)
    finally:
        wine.kill_all(restart=False)
        display.close()
        service.stop()


if __name__ == "__main__":
    sys.exit(main())
