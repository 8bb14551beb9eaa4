#pragma once

#include <string_view>

namespace kadorina {

// The texts that name the system the program runs on, or a place in it. The
// behaviour's texts speak of macOS ("Mac 標準", "Mac 本体", System Settings,
// the Applications folder); on a Linux desktop they say the true thing in the
// same voice. One table per platform, so that both can be listed and
// compared.
struct PlatformTexts {
    std::string_view pauseToolTip;
    std::string_view stopSwitchTitle;
    std::string_view stopSwitchToolTip;
    std::string_view notePaused;
    std::string_view clashTitle;
    // %1 the shortcut as shown, %2 the system shortcut's name.
    std::string_view clashMessage;
    // %1 the system shortcut's name.
    std::string_view clashToolTip;

    // The menu item while windows cannot be moved, and the explanation.
    std::string_view trustOff;
    std::string_view trustMessage;
    std::string_view trustInformative;
    std::string_view trustOpen;
    // What the explanation's first button opens; empty for the help page
    // installed with the program.
    std::string_view trustLink;
    std::string_view loginFailedInformative;
    std::string_view oldAppInformative;

    // Asked when the settings window is closed while no tray shows the
    // program's icon: closed, the program would run on unseen. Buttons:
    // quit, then keep running (the answer that changes nothing). Never
    // asked where the menu bar always holds the icon.
    std::string_view noTrayCloseMessage;
    std::string_view noTrayCloseInformative;
    std::string_view noTrayCloseQuit;
    std::string_view noTrayCloseKeep;

    // Where windows are moved through a part of the program's own that it
    // can put in place for the user (GNOME's Shell extension): the question,
    // its first button (the second is "あとで"), and what is said after.
    // %1 the folder the part goes in. Empty where there is no such part.
    std::string_view installMessage = {};
    std::string_view installInformative = {};
    std::string_view installButton = {};
    std::string_view installedMessage = {};
    std::string_view installedInformative = {};
    std::string_view installFailedMessage = {};
    std::string_view installFailedInformative = {};
};

inline constexpr PlatformTexts kMacTexts{
    "オンのあいだは、カドリナのキーが効かない。ほかのアプリや Mac 標準で同じキーが使える",
    "重なる Mac 標準のキーを止める",
    "選んだキーを Mac 本体も使っているときだけ、そちらを止める。オフに戻すと Mac 標準に戻る",
    "一時停止中は Mac 標準に戻しています",
    "Mac 標準のキーと重なっています",
    "%1 は Mac 標準の「%2」が使っています。Mac 標準のほうを止めますか？\n"
    "設定の「重なる Mac 標準のキーを止める」をオフにすれば、いつでも元に戻せます。",
    "Mac 標準の「%1」と同じキー",
    "許可：オフ（押して設定を開く）",
    "ウインドウを動かす許可が必要です",
    "システム設定の「アクセシビリティ」で「Kadorina」をオンにしてください。"
    "オンにしたら、すぐ使えます。\n\n"
    "すでにオンなのに動かないときは、一覧の「Kadorina」を選んで「−」で消し、"
    "もう一度オンにしてください。",
    "設定を開く",
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
    "カドリナを「アプリケーション」フォルダに入れてから、もう一度試してください。",
    "同じキーを取り合うので、ぽるめを終了します。ぽるめはゴミ箱に入れてかまいません"
    "（ログイン時に開く設定も、システム設定の「ログイン項目」から外してください）。",
    "",
    "",
    "",
    "",
};

inline constexpr PlatformTexts kLinuxTexts{
    "オンのあいだは、カドリナのキーが効かない。ほかのアプリやデスクトップ標準で同じキーが使える",
    "重なるデスクトップ標準のキーを止める",
    "選んだキーをデスクトップも使っているときだけ、そちらを止める。オフに戻すとデスクトップ標準に"
    "戻る",
    "一時停止中はデスクトップ標準に戻しています",
    "デスクトップ標準のキーと重なっています",
    "%1 はデスクトップ標準の「%2」が使っています。デスクトップ標準のほうを止めますか？\n"
    "設定の「重なるデスクトップ標準のキーを止める」をオフにすれば、いつでも元に戻せます。",
    "デスクトップ標準の「%1」と同じキー",
    // On X11, windows are moved through an EWMH window manager; without one
    // running there is nothing to switch on, only something to start.
    "許可：オフ（押して説明を開く）",
    "ウインドウを動かせません",
    "カドリナは、EWMH に対応したウインドウマネージャーを通してウインドウを動かします。"
    "いまは見つかりません。ウインドウマネージャーが動き出したら、すぐ使えます。",
    "説明を開く",
    "",
    "自動起動の設定（~/.config/autostart/kadorina.desktop）を書けませんでした。"
    "フォルダーの権限を確かめてから、もう一度試してください。",
    "同じキーを取り合うので、ぽるめを終了します。ぽるめはアンインストールしてかまいません"
    "（ログイン時に開く設定も、自動起動の設定から外してください）。",
    "カドリナを終了しますか？",
    "このデスクトップにはシステムトレイがないので、ウインドウを閉じるとカドリナは見えなくなります。"
    "動かしておけば、ショートカットはそのまま効きます。設定は、カドリナをもう一度開くと出ます。",
    "カドリナを終了",
    "動かしておく",
};

// KDE Plasma on Wayland: windows are moved by a KWin script of the program,
// which KWin did not run (scripting locked down, or KWin gone).
inline constexpr PlatformTexts kKWinTexts = [] {
    PlatformTexts t = kLinuxTexts;
    t.trustMessage = "ウインドウを動かす許可が必要です";
    t.trustInformative =
        "カドリナは、KWin のスクリプトを通してウインドウを動かします。"
        "いま、KWin がそのスクリプトを動かしていません。"
        "KWin のスクリプトが管理者の設定で止められていないか確かめてから、"
        "カドリナを開き直してください。";
    return t;
}();

// GNOME on Wayland: windows are moved by the program's GNOME Shell
// extension, which is missing, switched off, or was installed while the
// shell ran (on Wayland the shell sees it only after a new login).
inline constexpr PlatformTexts kGnomeTexts = [] {
    PlatformTexts t = kLinuxTexts;
    t.trustOff = "許可：オフ（押して設定を開く）";
    t.trustMessage = "ウインドウを動かす許可が必要です";
    t.trustInformative =
        "GNOME の「拡張機能」で「カドリナ」をオンにしてください。"
        "入れたばかりのときは、一度ログアウトしてから入り直してください。";
    t.trustOpen = "設定を開く";
    t.installMessage = "GNOME の拡張機能「カドリナ」を入れますか？";
    t.installInformative =
        "カドリナは、GNOME の拡張機能を通してウインドウを動かします。"
        "このユーザーの拡張機能のフォルダー（%1）に入れて、オンにします。"
        "使えるようになるのは、一度ログアウトしてから入り直したあとです。";
    t.installButton = "入れる";
    t.installedMessage = "拡張機能「カドリナ」を入れました";
    t.installedInformative =
        "一度ログアウトしてから入り直すと、カドリナでウインドウを動かせるようになります。";
    t.installFailedMessage = "拡張機能「カドリナ」を入れられませんでした";
    t.installFailedInformative =
        "拡張機能のフォルダー（%1）に書けませんでした。"
        "フォルダーの権限を確かめてから、もう一度試してください。";
    return t;
}();

// The table of the platform this program was built for.
inline constexpr const PlatformTexts& platformTexts() {
#ifdef __APPLE__
    return kMacTexts;
#else
    return kLinuxTexts;
#endif
}

}  // namespace kadorina
