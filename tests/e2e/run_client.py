"""Opens the client under Wine for a person: on their display, or on a private
Xvfb with a screenshot saved into the build tree when there is no display."""
import argparse
import sys

from wine_harness import BUILD, Display, Profile, Session, Wine, start_service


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
    desktop = Session(wine)
    try:
        desktop.wait_main_window(timeout=90)
        if display.process is None:
            print(f"client running on display {display.name}; close its window to finish",
                  flush=True)
            return client.wait()
        shot = display.screenshot(run_dir / "screenshots" / "window.png")
        print(f"screenshot: {shot}", flush=True)
        desktop.close_main_window()
        return client.wait(60)
    finally:
        wine.kill_all(restart=False)
        display.close()
        service.stop()


if __name__ == "__main__":
    sys.exit(main())
