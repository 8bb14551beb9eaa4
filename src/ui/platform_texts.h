#pragma once

#include <string_view>

namespace kadorina {

// The settings window's texts that name the system the program runs on. The
// behaviour's texts speak of macOS ("Mac 標準", "Mac 本体"); on a Linux desktop
// the same sentences name the desktop instead, in the same voice. One table
// per platform, so that both can be listed and compared.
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
};

// The table of the platform this program was built for.
inline constexpr const PlatformTexts& platformTexts() {
#ifdef __APPLE__
    return kMacTexts;
#else
    return kLinuxTexts;
#endif
}

}  // namespace kadorina
