
class Extension {
    enable() {
        this._agent = new KadorinaAgent(ExtensionUtils.getSettings());
    }

    disable() {
        this._agent?.destroy();
        this._agent = null;
    }
}

function init() {
    return new Extension();
}
