// What the end-to-end harness asks of GNOME Shell, through org.gnome.Shell.Eval as
// global.qelvarTest.NAME(...): the windows as the compositor sees them, one long-lived virtual
// keyboard and pointer (a device made per action makes up its own state and loses keys), and
// launches of desktop entries the way the shell's own launcher makes them. Wrapped by
// gnome_session.py into the extension for the running shell's version.

function qelvarTestHelpers(Main, Clutter, Meta, Shell, GLib) {
    const seat = Clutter.get_default_backend().get_default_seat();
    const keyboard = seat.create_virtual_device(Clutter.InputDeviceType.KEYBOARD_DEVICE);
    const pointer = seat.create_virtual_device(Clutter.InputDeviceType.POINTER_DEVICE);
    // The names the tests use for modifiers, as xdotool spells them.
    const MODIFIERS = {ctrl: 'Control_L', control: 'Control_L', shift: 'Shift_L', alt: 'Alt_L',
        super: 'Super_L'};

    // What the shell's window effects ease.
    const EASED = ['opacity', 'scale-x', 'scale-y', 'translation-x', 'translation-y'];

    const now = () => GLib.get_monotonic_time();
    const rect = r => [r.x, r.y, r.width, r.height];
    const window = id => {
        const found = global.display.list_all_windows().find(w => String(w.get_id()) === id);
        if (!found)
            throw new Error(`no window ${id}`);
        return found;
    };
    const keyval = name => {
        const value = Clutter[`KEY_${MODIFIERS[name.toLowerCase()] ?? name}`];
        if (value === undefined)
            throw new Error(`unknown key ${name}`);
        return value;
    };
    const shown = w => {
        const actor = w.get_compositor_private();
        return Boolean(actor && actor.visible && actor.mapped) && !w.minimized;
    };
    const app = desktopId => {
        const found = Shell.AppSystem.get_default().lookup_app(desktopId);
        if (!found)
            throw new Error(`no desktop entry ${desktopId}`);
        return found;
    };

    return {
        // The shown application windows titled `title`, by id.
        windows(title) {
            return global.display.list_all_windows()
                .filter(w => w.get_window_type() === Meta.WindowType.NORMAL &&
                    w.get_title() === title && shown(w))
                .map(w => String(w.get_id()));
        },
        // Every window with something on the screen, menus and popups included.
        visible() {
            return global.get_window_actors().filter(a => a.visible && a.mapped)
                .map(a => String(a.meta_window.get_id()));
        },
        facts(id) {
            const w = window(id);
            const entry = Shell.WindowTracker.get_default().get_window_app(w);
            return {
                title: w.get_title(),
                'app id': w.get_wm_class(),
                'desktop entry': entry ? entry.get_id() : null,
                type: w.get_window_type(),
                frame: rect(w.get_frame_rect()),
                resizable: w.allows_resize(),
                maximisable: w.can_maximize(),
                minimisable: w.can_minimize(),
                closable: w.can_close(),
                focused: w.has_focus(),
                minimised: w.minimized,
                pid: w.get_pid(),
            };
        },
        // Whether the window is on the screen as it will stay there: shown, the overview away,
        // drawn where its frame is, and no effect of the shell's moving it (a window fades and
        // grows in as it maps, and back from its icon as it is restored). Until then its area
        // may show the desktop.
        atRest(id) {
            const w = window(id);
            const actor = w.get_compositor_private();
            const drawn = [actor.x, actor.y, actor.width, actor.height];
            return shown(w) && !Main.overview.visible &&
                rect(w.get_buffer_rect()).every((edge, index) => edge === drawn[index]) &&
                actor.opacity === 255 && actor.scale_x === 1 && actor.scale_y === 1 &&
                actor.translation_x === 0 && actor.translation_y === 0 &&
                !EASED.some(property => actor.get_transition(property));
        },
        focused() {
            const w = global.display.get_focus_window();
            return w ? String(w.get_id()) : null;
        },
        activate(id) {
            window(id).activate(global.get_current_time());
        },
        minimise(id) {
            window(id).minimize();
        },
        move(id, x, y) {
            window(id).move_frame(true, x, y);
        },
        close(id) {
            window(id).delete(global.get_current_time());
        },
        key(name, pressed) {
            keyboard.notify_keyval(now(), keyval(name),
                pressed ? Clutter.KeyState.PRESSED : Clutter.KeyState.RELEASED);
        },
        pointer(x, y) {
            pointer.notify_absolute_motion(now(), x, y);
        },
        button(number, pressed) {
            pointer.notify_button(now(), number,
                pressed ? Clutter.ButtonState.PRESSED : Clutter.ButtonState.RELEASED);
        },
        // Launches a desktop entry as the shell's launcher does, with a launch context that
        // hands the new process its activation token. `launch` starts a new process even when
        // the application runs, as the shell's "New Window" does for an entry without actions.
        launch(desktopId) {
            // The time of the launch, as a click on the launcher gives it: a launch at time 0 is
            // older than anything the user did, and the shell would not let it take the focus.
            app(desktopId).launch(global.display.get_current_time_roundtrip(), -1,
                Shell.AppLaunchGpu.APP_PREF);
        },
        entryKnown(desktopId) {
            return Shell.AppSystem.get_default().lookup_app(desktopId) !== null;
        },
        ready() {
            return !Main.layoutManager._startingUp;
        },
    };
}
