"""The main window: its controls, the tabs, resizing, the Tab key and the theme,
seen through the real window handles and on screen."""
import json

import pytest

from wine_harness import CLIENT_EXE, colours, dominant, windows_path

# Creation order of the 63 controls, by id (211 twice: sign-out, version text).
IDS = [100, 109, 101, 254, 211, 212, 110, 111, 112, 106, 113, 107, 102, 103, 104, 105,
       250, 251, 252, 253, 121, 108, 120, 220, 221, 222, 223, 224, 225, 226, 227, 260,
       261, 262, 263, 267, 274, 268, 275, 269, 270, 272, 273, 264, 265, 271, 266, 200,
       201, 230, 231, 240, 241, 242, 243, 244, 245, 246, 202, 210, 211, 203, 204]

# Tab buttons left to right, with their tab numbers and names for screenshots.
STRIP = [(200, 0, "chat"), (201, 1, "network"), (231, 4, "access"), (230, 3, "account"),
         (202, 2, "updates"), (260, 5, "files")]
ALWAYS = {"200", "201", "202", "230", "231", "260", "110"}
HEADINGS = {"240", "241"}
SHOWN = {
    200: {"111", "112", "106", "113", "107", "102", "120"},
    201: {"222", "223", "224", "225", "226", "227", "245", "246"} | HEADINGS,
    202: {"211-static", "203", "204", "104"} | HEADINGS,
    230: {"100", "109", "101", "211-button", "212", "210", "242", "243", "254"} | HEADINGS,
    231: {"105", "121", "250", "251", "252", "253", "220", "221", "244", "103"} | HEADINGS,
    260: {"261", "262", "263", "268", "269", "270", "264", "265", "271", "266", "267", "272",
          "273", "274", "275"} | HEADINGS,
}
HEADING_TEXTS = {
    200: ("", ""),
    201: ("Моя сеть", "Выберите устройство, чтобы настроить его подключение."),
    202: ("Обновления", "Версия win7-control-0.8.1+11. Ваш вход, чаты и черновики сохраняются."),
    230: ("Аккаунт VELKORAN", "Один аккаунт — одна личная сеть. Это отдельный вход от ChatGPT."),
    231: ("Доступ к этому компьютеру", "Здесь вы определяете, что разрешено выполнять на этом ПК."),
    260: ("Файлы этого компьютера",
          "Выберите доступные каталоги. Все действия ограничены правами этого пользователя "
          "Windows."),
}

BACKGROUND = (242, 248, 247)
WHITE = (255, 255, 255)
TEXT = (24, 61, 59)
BUTTON = (0, 123, 115)
DISABLED = (152, 170, 167)
INACTIVE_TAB = (215, 233, 229)

WS_TABSTOP = 0x10000


def key(control):
    """Ids name controls, except 211, which two controls share."""
    if control["id"] != 211:
        return str(control["id"])
    return "211-button" if control["class"].lower().endswith("button") else "211-static"


def by_key(controls):
    return {key(c): c for c in controls}


def visible(controls):
    return {key(c) for c in controls if c["visible"]}


def shows_tab(tab_id):
    return lambda main, controls: visible(controls) == ALWAYS | SHOWN[tab_id]


def open_tab(desktop, tab_id):
    _, controls = desktop.controls()
    desktop.click(by_key(controls)[str(tab_id)])
    return desktop.wait_controls(shows_tab(tab_id), f"tab {tab_id}")


def test_controls_tabs_and_headings(wine, profile, desktop, screenshots):
    wine.start(profile)
    desktop.wait_main_window()
    # No session: the window opens on the Account tab.
    main, controls = desktop.wait_controls(shows_tab(230), "the Account tab")

    left, top, right, bottom = main["work"]
    ww, wh = right - left, bottom - top
    width = 1020 if ww - 32 > 1020 or ww <= 100 else ww - 32
    height = 740 if wh - 32 > 740 or wh <= 100 else wh - 32
    assert main["window"] == [left + (ww - width) // 2, top + (wh - height) // 2,
                              left + (ww - width) // 2 + width, top + (wh - height) // 2 + height]

    assert [c["id"] for c in controls] == IDS
    c = by_key(controls)
    # Signed out: what needs a session waits for one.
    assert {k for k, v in c.items() if not v["enabled"]} == {
        "102", "204", "254", "211-button", "212", "105", "121", "250", "251", "252", "253",
        "261", "262", "263", "264", "265", "266", "267", "269", "270", "271", "272", "273", "274"}
    assert c["211-button"]["text"] == "Выйти"
    assert c["211-static"]["text"].startswith("Текущая версия: 0.8.1\r\n")
    assert c["110"]["text"] == "Введите имя и пароль VELKORAN. Это вход в вашу сеть, не в Windows."
    assert c["100"]["text"] == ""
    limits = {"100": 64, "109": 72, "113": 2000000, "107": 10000, "220": 8192, "225": 64}
    for k, limit in limits.items():
        assert c[k]["limit"] == limit, k
    for k in ("113", "107"):
        assert c[k]["margins"] == [12, 12], k
    assert c["109"]["style"] & 0x20, "the password box hides its text"
    assert c["107"]["style"] & 0x1000, "Enter is a new line in the task input"
    assert c["113"]["style"] & 0x800, "the transcript is read-only"

    client_w, client_h = main["client"]
    cell = (max(client_w, 650) - 40) // 6
    for i, (tab_id, _, _) in enumerate(STRIP):
        assert c[str(tab_id)]["rect"] == [20 + i * cell, 16, cell - 6, 38], tab_id
    assert c["110"]["rect"] == [20, max(client_h, 550) - 30, max(client_w, 650) - 40, 22]

    for tab_id, _, name in STRIP:
        main, controls = open_tab(desktop, tab_id)
        c = by_key(controls)
        assert (c["240"]["text"], c["241"]["text"]) == HEADING_TEXTS[tab_id]
        desktop.wine.display.screenshot(screenshots / f"tab-{name}.png")


def test_shrinking_below_the_minimum_snaps_back(wine, profile, desktop):
    wine.start(profile)
    desktop.wait_main_window()
    main, _ = desktop.wait_controls(shows_tab(230), "the Account tab")
    frame_w = (main["window"][2] - main["window"][0]) - main["client"][0]
    frame_h = (main["window"][3] - main["window"][1]) - main["client"][1]

    for width, height, want in [(400, 300, [690, 550]),
                                (frame_w + 800, frame_h + 500, [800, 550]),
                                (frame_w + 600, frame_h + 700, [690, 700]),
                                (frame_w + 700, frame_h + 560, [700, 560])]:
        desktop.resize(width, height)
        main, controls = desktop.wait_controls(
            lambda m, _: m["client"] == want, f"client area {want} after {width}x{height}")
        c = by_key(controls)
        # Laid out for the new size.
        assert c["110"]["rect"] == [20, want[1] - 30, want[0] - 40, 22]
        assert c["254"]["rect"] == [24, 480, want[0] - 48, 32]


def focus_after_tabs(desktop, count):
    seen = []
    for _ in range(count):
        before = [c for c in desktop.controls()[1] if c["focus"]]
        desktop.press("Tab")
        _, controls = desktop.wait_controls(
            lambda m, cs: [c for c in cs if c["focus"]] != before and
            any(c["focus"] for c in cs), "the focus to move")
        seen.append(next(key(c) for c in controls if c["focus"]))
    return seen


def test_tab_moves_focus_among_visible_enabled_tab_stops(wine, profile, desktop):
    wine.start(profile)
    desktop.wait_main_window()
    _, controls = desktop.wait_controls(shows_tab(230), "the Account tab")
    order = [key(c) for c in controls
             if c["visible"] and c["enabled"] and c["style"] & WS_TABSTOP]
    # The sign-in fields and button (signed out, the other account buttons are
    # disabled), then the strip in creation order (Файлы first).
    assert order == ["100", "109", "101", "260", "200", "201", "230", "231", "202"]
    assert focus_after_tabs(desktop, 10) == order + order[:1]

    # Keys other than Tab reach the focused control unchanged.
    desktop.type_text("anna")
    desktop.wait_controls(lambda m, cs: by_key(cs)["100"]["text"] == "anna", "typed login")

    # On the Chat tab the hidden Account controls and the disabled send button
    # are skipped; the clicked tab button holds the focus.
    open_tab(desktop, 200)
    assert focus_after_tabs(desktop, 9) == ["201", "230", "231", "202", "112", "106", "120",
                                            "260", "200"]


def test_owner_drawn_buttons_and_fields_use_the_palette(wine, profile, desktop, screenshots):
    wine.start(profile)
    desktop.wait_main_window()
    _, controls = desktop.wait_controls(shows_tab(230), "the Account tab")
    shot = desktop.wine.display.screenshot(screenshots / "palette-account.png")
    c = by_key(controls)
    assert dominant(shot, c["230"]["screen"]) == BUTTON
    for tab_id in ("200", "201", "231", "202", "260"):
        assert dominant(shot, c[tab_id]["screen"]) == INACTIVE_TAB, tab_id
    assert colours(shot, c["230"]["screen"]).get(WHITE, 0) > 20, "white text on the active tab"
    assert colours(shot, c["200"]["screen"]).get(TEXT, 0) > 20, "dark text on inactive tabs"
    assert dominant(shot, c["100"]["screen"]) == WHITE
    assert dominant(shot, c["242"]["screen"]) == BACKGROUND

    _, controls = open_tab(desktop, 200)
    c = by_key(controls)
    # The clicked tab is active now; the old one turns pale.
    shot = desktop.wine.display.screenshot(screenshots / "palette-chat.png")
    assert dominant(shot, c["200"]["screen"]) == BUTTON
    assert dominant(shot, c["230"]["screen"]) == INACTIVE_TAB
    assert not c["102"]["enabled"]
    assert dominant(shot, c["102"]["screen"]) == DISABLED
    assert colours(shot, c["102"]["screen"]).get(WHITE, 0) > 20, "white text on disabled send"
    assert dominant(shot, c["113"]["screen"]) == WHITE, "read-only transcript stays white"

    _, controls = open_tab(desktop, 202)
    shot = desktop.wine.display.screenshot(screenshots / "palette-updates.png")
    c = by_key(controls)
    assert dominant(shot, c["203"]["screen"]) == BUTTON
    assert dominant(shot, c["204"]["screen"]) == DISABLED


@pytest.mark.parametrize("ai_device, ai_checked", [("d1", False), ("d2", True)])
def test_saved_permissions_check_their_boxes_for_this_device(wine, profile, desktop,
                                                             ai_device, ai_checked):
    store = profile.profile_dir
    wine.seal(store / "session.dpapi", {"token": "t", "device_id": "d1", "username": "Мария"})
    wine.seal(store / "permissions.dpapi", {"device_id": "d1", "status": True})
    wine.seal(store / "youtube-permission.dpapi", {"device_id": "d2", "youtube": True})
    wine.seal(store / "desktop-permissions.dpapi",
              {"device_id": "d1", "grants": {"apps": True, "browser": False, "lock": True,
                                             "files_write": True, "audio": "yes"}})
    wine.seal(store / "ai-access.dpapi", {"device_id": ai_device, "full_access": False})
    wine.start(profile)
    desktop.wait_main_window()
    # With a session the window opens on the Chat tab.
    _, controls = desktop.wait_controls(shows_tab(200), "the Chat tab")
    c = by_key(controls)
    checked = {k for k, v in c.items() if v["checked"]}
    want = {"105", "250", "253", "262"} | ({"120"} if ai_checked else set())
    assert checked == want
    assert c["100"]["text"] == "Мария"


def test_manifest_icon_and_version_resource(wine):
    result = wine.probe("resources", windows_path(CLIENT_EXE))
    assert result.returncode == 0, result
    info = json.loads(result.stdout.decode("utf-8"))
    assert info["file_version"] == [0, 8, 1, 11]
    assert info["FileVersion"] == "0.8.1.11"
    assert info["ProductVersion"] == "win7-control-0.8.1+11"
    assert info["icon_images"] == 6, "16 to 256 pixels"
    manifest = info["manifest"]
    assert 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' in manifest
    assert "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}" in manifest  # Windows 7
    assert ">false</dpiAware>" in manifest
