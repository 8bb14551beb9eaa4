
export default class KadorinaExtension extends Extension {
    enable() {
        this._agent = new KadorinaAgent(this.getSettings());
    }

    disable() {
        this._agent?.destroy();
        this._agent = null;
    }
}
