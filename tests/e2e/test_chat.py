"""The window as a person uses it, against the service stand-in: signing in,
the shared conversation, tasks for the agent, the network's devices and
signing out."""
from service_accounts import plain_login
from wine_harness import wait_for
from window_person import (ACCOUNT_TEXT, CHECK_SUBMISSION, CYRILLIC_PASSWORD, CYRILLIC_USER,
                           DELIVERIES, DEVICE_ACTIONS, DEVICE_LIST, LOGIN, OPEN_FOR_ALL, PASSWORD,
                           PICKER, REFRESH_DEVICES, SEND, SIGN_IN, SIGN_OUT, STATUS, TAB_ACCOUNT,
                           TAB_NETWORK, TASK, TRANSCRIPT, USER, USER_PASSWORD, answer_dialog,
                           clear, click, control, fill, keys, leave_unconfirmed, sign_in, wait_text)


def conversation(service):
    return next(c for c in service.conversations(USER) if c["selected"])


def test_short_password_is_refused_before_any_request(wine, profile, desktop, agent_service):
    wine.start(profile)
    desktop.wait_main_window()
    fill(desktop, LOGIN, USER)
    fill(desktop, PASSWORD, "пароль-т"[:4] + "1")  # 4 letters and a digit: 9 bytes
    click(desktop, SIGN_IN)
    box = desktop.wait_box()
    assert box["text"] == "Введите логин и пароль VELKORAN"
    desktop.dismiss_boxes()
    assert not agent_service.requests(path="api/login")


def test_cyrillic_sign_in_and_the_transcript_without_system_messages(
        wine, profile, desktop, agent_service, screenshots):
    agent_service.create_account(CYRILLIC_USER, CYRILLIC_PASSWORD)
    chat = next(c for c in agent_service.conversations(CYRILLIC_USER) if c["selected"])
    agent_service.update_conversation(chat["conversation_id"], set={
        "title": "Планы", "messages": [
            {"role": "user", "text": "Первая строка\nвторая"},
            {"role": "system", "text": "служебное"},
            {"role": "assistant", "text": "Ответ агента"}]})
    wine.start(profile)
    desktop.wait_main_window()
    sign_in(desktop, CYRILLIC_USER, CYRILLIC_PASSWORD)
    want = "Вы:\r\nПервая строка\r\nвторая\r\n\r\nАгент:\r\nОтвет агента\r\n\r\n"
    desktop.wait_controls(
        lambda m, cs: control(cs, TRANSCRIPT)["text"] == want
        and control(cs, PICKER)["items"] == ["Планы"] and control(cs, PICKER)["selected"] == 0
        and control(cs, STATUS)["text"].startswith("Общий агент подключён · v0.8.1"),
        "the transcript, the picker and the agent's state")
    desktop.wine.display.screenshot(screenshots / "chat-transcript.png")


def test_task_sent_once_and_answered(wine, profile, desktop, chatting, screenshots):
    # Only spaces and line breaks: nothing is sent.
    fill(desktop, TASK, "   \n  ")
    click(desktop, SEND)
    clear(desktop, TASK)
    fill(desktop, TASK, "Check the mail")
    _, controls = desktop.controls()
    send = control(controls, SEND)
    desktop.click(send)
    desktop.click(send)
    # Accepted: the input is emptied (the status line says so until the next refresh).
    wait_text(desktop, TASK, lambda t: t == "", "the input emptied")
    tasks = chatting.tasks()
    assert [t["text"] for t in tasks] == ["Check the mail"]
    assert tasks[0]["verification"] == "ok"
    # The agent's answer arrives through the next refreshes.
    wait_text(desktop, TRANSCRIPT, lambda t: "Агент:\r\nГотово: " in t, "the agent's answer")
    assert len(chatting.tasks()) == 1
    desktop.wine.display.screenshot(screenshots / "chat-answered.png")


def test_unconfirmed_submission_is_checked_not_resent(wine, profile, desktop, chatting,
                                                     screenshots):
    chatting.command_fault("drop")
    fill(desktop, TASK, "Write the report")
    click(desktop, SEND)
    # The answer never came: the window offers the check and refuses new tasks.
    desktop.wait_controls(
        lambda m, cs: control(cs, CHECK_SUBMISSION)["visible"] and not control(cs, SEND)["enabled"]
        and control(cs, TASK)["text"] == "Write the report", "the check offered, the text kept")
    desktop.wine.display.screenshot(screenshots / "chat-unconfirmed.png")
    task = chatting.tasks()[0]
    assert task["fault"] == "drop"
    # The agent runs the job; the check finds it and empties the input.
    wait_for(lambda: chatting.jobs(task["command_id"])[0]["state"] == "completed", 30,
             what="the job to complete")
    click(desktop, CHECK_SUBMISSION)
    desktop.wait_controls(
        lambda m, cs: not control(cs, CHECK_SUBMISSION)["visible"] and control(cs, TASK)["text"] == ""
        and control(cs, SEND)["enabled"], "the settled submission")
    assert len(chatting.tasks()) == 1
    assert chatting.requests(path="api/jobs")


def test_conversation_opened_for_everyone(wine, profile, desktop, chatting, screenshots):
    first = conversation(chatting)["conversation_id"]
    second = chatting.add_conversation(USER, set={
        "title": "Второй разговор", "messages": [{"role": "assistant", "text": "Это второй"}]})
    desktop.wait_controls(lambda m, cs: len(control(cs, PICKER)["items"]) == 2,
                          "both conversations in the picker")
    click(desktop, PICKER)
    keys(desktop, "Down", "Return")
    # Chosen but not opened yet: refreshes leave the choice alone.
    wait_for(lambda: control(desktop.controls()[1], PICKER)["selected"] == 1, 10,
             what="the choice in the picker")
    wait_for(lambda: len(chatting.requests(path="api/conversations")) >= 2, 30, what="refreshes")
    assert control(desktop.controls()[1], PICKER)["selected"] == 1
    click(desktop, OPEN_FOR_ALL)
    wait_for(lambda: conversation(chatting)["conversation_id"] == second["conversation_id"], 30,
             what="the selection at the service")
    wait_text(desktop, TRANSCRIPT, lambda t: t == "Агент:\r\nЭто второй\r\n\r\n",
              "the second conversation's transcript")
    desktop.wine.display.screenshot(screenshots / "chat-second-conversation.png")
    assert first != second["conversation_id"]


def second_device(service):
    """Another device of the account, signed in elsewhere."""
    return plain_login(service, USER, USER_PASSWORD, "Ноутбук")["device"]["id"]


def device_state(service, device_id):
    return next(d for d in service.devices() if d["id"] == device_id).get("access_state", "active")


def act_on_device(desktop, line_index):
    """Selects the line, opens the device menu, takes its first item and confirms."""
    _, controls = desktop.controls()
    desktop.click(control(controls, DEVICE_LIST))
    keys(desktop, "Home", *["Down"] * line_index)
    wait_for(lambda: control(desktop.controls()[1], DEVICE_LIST)["selected"] == line_index, 10,
             what="the selected device")
    click(desktop, DEVICE_ACTIONS)
    wait_for(lambda: [w for w in desktop.wine.windows() if w["class"] == "#32768"], 30,
             what="the device menu")
    keys(desktop, "Down", "Return")
    answer_dialog(desktop, "Моя сеть")


def test_device_blocked_and_unblocked_from_the_menu(wine, profile, desktop, chatting, screenshots):
    other = second_device(chatting)
    click(desktop, TAB_NETWORK)
    _, controls = desktop.wait_controls(
        lambda m, cs: any("Ноутбук" in line for line in control(cs, DEVICE_LIST)["items"]),
        "the device directory")
    lines = control(controls, DEVICE_LIST)["items"]
    own = next(i for i, line in enumerate(lines) if line.endswith(" · это устройство"))
    index = next(i for i, line in enumerate(lines) if "Ноутбук" in line)
    assert lines[index].startswith("[Устройство] Ноутбук · active · №")

    act_on_device(desktop, index)  # "Заблокировать" comes first
    wait_for(lambda: device_state(chatting, other) == "blocked", 30, what="the block")
    click(desktop, REFRESH_DEVICES)
    desktop.wait_controls(
        lambda m, cs: control(cs, DEVICE_LIST)["items"][index].startswith("[Бан-лист] Ноутбук"),
        "the blocked device's line")
    desktop.wine.display.screenshot(screenshots / "network-blocked.png")
    act_on_device(desktop, index)  # a blocked device offers only "Разблокировать"
    wait_for(lambda: device_state(chatting, other) == "active", 30, what="the unblock")

    # The own device is never acted on from the menu.
    _, controls = desktop.controls()
    desktop.click(control(controls, DEVICE_LIST))
    keys(desktop, "Home", *["Down"] * own)
    click(desktop, DEVICE_ACTIONS)
    box = desktop.wait_box()
    assert box["text"].startswith("Собственный вход завершайте в разделе «Аккаунт».")
    desktop.dismiss_boxes()


def test_sign_out_keeps_an_unconfirmed_submission_in_the_journal(
        wine, profile, desktop, chatting, screenshots):
    leave_unconfirmed(desktop, chatting)
    click(desktop, TAB_ACCOUNT)
    click(desktop, SIGN_OUT)
    answer_dialog(desktop, "Аккаунт VELKORAN")
    # The probe reads one control after another, so the whole picture is waited for.
    desktop.wait_controls(
        lambda m, cs: control(cs, ACCOUNT_TEXT)["text"] ==
        "Вход в VELKORAN не выполнен. Введите логин и пароль."
        and control(cs, LOGIN)["text"] == "" and control(cs, PASSWORD)["text"] == ""
        and control(cs, LOGIN)["visible"] and control(cs, LOGIN)["enabled"],
        "the signed-out window on the Account tab")
    store = next((profile.profile_dir / "accounts").iterdir())
    entries = list((store / "suspended-delivery").iterdir())
    assert len(entries) == 1
    entry = wine.unseal(entries[0])
    assert entry["outcome"] == "unknown_no_replay"
    assert entry["pending"]["command_id"] == chatting.tasks()[0]["command_id"]
    assert wine.unseal(store / "pending.dpapi") is None

    desktop.wine.display.screenshot(screenshots / "account-signed-out.png")

    # Signing in again: the journal stays, nothing is sent again.
    sign_in(desktop, USER, USER_PASSWORD)
    desktop.wait_controls(lambda m, cs: control(cs, SEND)["enabled"]
                          and not control(cs, CHECK_SUBMISSION)["visible"], "a free chat")
    # The journal is checked against the job list: held back while the job runs, resolved after.
    click(desktop, TAB_ACCOUNT)
    click(desktop, DELIVERIES)
    assert desktop.wait_box()["text"].startswith("Есть неподтверждённые отправки.")
    desktop.dismiss_boxes()
    chatting.set_job_state(entry["pending"]["command_id"], "completed")
    click(desktop, DELIVERIES)
    assert desktop.wait_box()["text"] == \
        "Незавершённые отправки проверены. Повторных команд не отправляли."
    desktop.dismiss_boxes()
    resolved = wine.unseal(entries[0])
    assert (resolved["outcome"], resolved["state"]) == ("resolved_no_replay", "completed")
    assert len(chatting.tasks()) == 1


def test_closing_the_window_keeps_the_draft(wine, profile, desktop, chatting):
    fill(desktop, TASK, "Draft for later")
    client = wine.running[-1]
    desktop.close_main_window()
    assert client.wait(60) == 0
    store = next((profile.profile_dir / "accounts").iterdir())
    drafts = wine.unseal(store / "drafts.dpapi")
    assert drafts["drafts"][conversation(chatting)["conversation_id"]] == "Draft for later"

    # The next start shows it again.
    wine.start(profile)
    desktop.wait_main_window()
    wait_text(desktop, TASK, lambda t: t == "Draft for later", "the restored draft")
