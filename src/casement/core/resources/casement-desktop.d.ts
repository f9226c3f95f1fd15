// Types of the page API object that the desktop shell installs in its app pages:
// `window.__CASEMENT_DESKTOP__`. It exists only in the main window's top-level document on the
// app origin; anywhere else it is undefined. Every function returns a promise; a refusal or a
// failure rejects with an Error whose message says what went wrong.

export interface Size {
  width: number;
  height: number;
}

export interface Position {
  x: number;
  y: number;
}

export interface AppInfo {
  name: string;
  version: string;
  identifier: string;
  /** How the application was installed, for example "deb" or "bundle". */
  bundleType: string;
  runtimeVersion: string;
}

export interface DesktopApp {
  info(): Promise<AppInfo>;
  name(): Promise<string>;
  version(): Promise<string>;
  identifier(): Promise<string>;
  bundleType(): Promise<string>;
  runtimeVersion(): Promise<string>;
}

export interface DesktopEvents {
  /** Resolves with a function that stops listening. */
  listen<T = unknown>(event: string, handler: (payload: T, event: string) => void): Promise<() => void>;
  emit(event: string, payload?: unknown): Promise<void>;
}

export interface DesktopPaths {
  dataDir(): Promise<string>;
  configDir(): Promise<string>;
  cacheDir(): Promise<string>;
  logDir(): Promise<string>;
  downloadsDir(): Promise<string>;
  join(...parts: string[]): Promise<string>;
  normalize(path: string): Promise<string>;
  basename(path: string, suffix?: string): Promise<string>;
  dirname(path: string): Promise<string>;
  extname(path: string): Promise<string>;
}

export interface WindowFacts {
  title: string;
  innerSize: Size;
  outerSize: Size;
  /** null where the display server does not tell (Wayland). */
  position: Position | null;
  maximized: boolean;
  minimized: boolean;
  fullscreen: boolean;
  focused: boolean;
  visible: boolean;
}

export interface DesktopWindow {
  facts(): Promise<WindowFacts>;
  title(): Promise<string>;
  innerSize(): Promise<Size>;
  outerSize(): Promise<Size>;
  /** Rejects where the display server keeps window positions to itself (Wayland). */
  position(): Promise<Position>;
  isMaximized(): Promise<boolean>;
  isMinimized(): Promise<boolean>;
  isFullscreen(): Promise<boolean>;
  isFocused(): Promise<boolean>;
  isVisible(): Promise<boolean>;
  toggleMaximize(): Promise<void>;
  /** Shows the window and brings it to the front. */
  show(): Promise<void>;
}

export interface WebviewFacts {
  label: string;
  position: Position;
  size: Size;
}

export interface DesktopWebview {
  list(): Promise<WebviewFacts[]>;
  position(): Promise<Position>;
  size(): Promise<Size>;
  /** Development builds only; elsewhere it rejects. */
  toggleDevtools(): Promise<void>;
}

export interface FileFilter {
  name: string;
  /** Without the dot; "*" matches any file. */
  extensions: string[];
}

export interface MessageOptions {
  title?: string;
  kind?: 'info' | 'warning' | 'error';
  buttons?: 'ok' | 'okCancel' | 'yesNo';
  okLabel?: string;
  cancelLabel?: string;
}

export interface OpenOptions {
  title?: string;
  filters?: FileFilter[];
  /** An absolute path: a folder to start in, or a file to select. */
  defaultPath?: string;
  directory?: boolean;
  multiple?: boolean;
}

export interface SaveOptions {
  title?: string;
  filters?: FileFilter[];
  /** An absolute path: a folder to start in, or a file whose folder and name are proposed. */
  defaultPath?: string;
  defaultName?: string;
}

export interface DesktopDialog {
  /** Resolves true for OK or Yes, false otherwise. */
  message(message: string, options?: MessageOptions): Promise<boolean>;
  /** The chosen paths, or null when cancelled. */
  open(options?: OpenOptions): Promise<string[] | null>;
  /** The chosen path, or null when cancelled. */
  save(options?: SaveOptions): Promise<string | null>;
}

export interface DesktopOpener {
  /** http, https, mailto and tel URLs only. */
  openUrl(url: string): Promise<void>;
  /** Shows the file or folder (an absolute path that exists) selected in the file manager. */
  revealItem(path: string): Promise<void>;
}

export interface DesktopProcess {
  exit(code?: number): Promise<void>;
  restart(): Promise<void>;
}

export interface UpdateOffer {
  version: string;
  currentVersion: string;
  notes: string;
  /** The release's publication date as the update service gives it; null without one. */
  date: string | null;
}

export interface UpdateProgress {
  /** Bytes received so far. */
  downloaded: number;
  /** The package's announced size in bytes; null when the server announced none. */
  total: number | null;
}

export interface DesktopUpdater {
  /**
   * Asks the update service for a newer release: resolves with it, or null when there is none.
   * Rejects with "updates come from the package manager" where the system's package manager
   * installed the app, and when this build has no update service.
   */
  check(): Promise<UpdateOffer | null>;
  /** Downloads and verifies the release the last check found. */
  download(onProgress?: (progress: UpdateProgress) => void): Promise<void>;
  /** Installs the downloaded release; the app then restarts into it. */
  install(): Promise<void>;
  downloadAndInstall(onProgress?: (progress: UpdateProgress) => void): Promise<void>;
}

// ---- start at login ----

export interface DesktopBackground {
  /** Whether the app starts, with its window hidden, when the user logs in. */
  startAtLogin(): Promise<boolean>;
  /**
   * Turns starting at login on or off: an XDG autostart entry, or the desktop's Background
   * portal where the app runs sandboxed (Flatpak). Rejects when the desktop refused.
   */
  setStartAtLogin(enabled: boolean): Promise<void>;
  /**
   * Forgets the answer to "Keep running in the background?" ("Keep running" or "Quit"), so that
   * the next close of the main window asks again. For a settings page.
   */
  resetCloseChoice(): Promise<void>;
}

/** A handle of the current document; it ends with the document. */
export interface Resource {
  readonly rid: number;
}

export interface Image extends Resource {
  readonly width: number;
  readonly height: number;
  release(): Promise<void>;
}

export interface DesktopImages {
  /** PNG, JPEG or SVG bytes, at most 4 MiB and 1024 by 1024 pixels. */
  fromBytes(bytes: ArrayBuffer | ArrayBufferView): Promise<Image>;
  /** A file packaged with the app, by its path among the packaged resources. */
  fromResource(name: string): Promise<Image>;
}

export interface MenuItem {
  /** Required, and unique in the menu, for normal and check items. */
  id?: string;
  text?: string;
  /** "normal" by default; "submenu" when `items` is given. */
  type?: 'normal' | 'check' | 'separator' | 'submenu';
  enabled?: boolean;
  /** Check items only. */
  checked?: boolean;
  /** The key text shown beside the item, such as "Ctrl+N". */
  accelerator?: string;
  /** Submenus only. */
  items?: MenuItem[];
}

export interface MenuAction {
  id: string;
  /** The new state of a check item, which turns over when chosen. */
  checked?: boolean;
}

export interface Menu extends Resource {
  /** Returns a function that stops the handler. */
  onAction(handler: (action: MenuAction) => void): () => void;
  setItems(items: MenuItem[]): Promise<void>;
  setItemEnabled(id: string, enabled: boolean): Promise<void>;
  setItemChecked(id: string, checked: boolean): Promise<void>;
  setItemText(id: string, text: string): Promise<void>;
  release(): Promise<void>;
}

export interface DesktopMenus {
  create(items: MenuItem[], onAction?: (action: MenuAction) => void): Promise<Menu>;
}

export interface TrayEvent {
  type: 'click' | 'middleClick' | 'contextMenu';
  /** Where on the screen, as the tray host tells. */
  x: number;
  y: number;
}

export interface TrayOptions {
  icon?: Image | number | null;
  menu?: Menu | number | null;
  tooltip?: string;
  title?: string;
  /** true by default. */
  visible?: boolean;
  onEvent?: (event: TrayEvent) => void;
}

export interface TrayIcon extends Resource {
  setIcon(icon: Image | number | null): Promise<void>;
  setMenu(menu: Menu | number | null): Promise<void>;
  setTooltip(text: string): Promise<void>;
  setTitle(text: string): Promise<void>;
  setVisible(visible: boolean): Promise<void>;
  /** Returns a function that stops the handler. */
  onEvent(handler: (event: TrayEvent) => void): () => void;
  /** The icon leaves the tray. */
  remove(): Promise<void>;
}

export interface DesktopTray {
  /** Rejects where the desktop runs no tray host. A click on the icon also raises the window. */
  create(options?: TrayOptions): Promise<TrayIcon>;
}

export interface DesktopResources {
  /** Releases an image, a menu or a tray icon (which leaves the tray). */
  release(handle: Resource | number): Promise<void>;
}

export interface CasementDesktop {
  readonly app: DesktopApp;
  readonly events: DesktopEvents;
  readonly paths: DesktopPaths;
  readonly window: DesktopWindow;
  readonly webview: DesktopWebview;
  readonly dialog: DesktopDialog;
  readonly opener: DesktopOpener;
  readonly process: DesktopProcess;
  readonly updater: DesktopUpdater;
  readonly background: DesktopBackground;
  readonly images: DesktopImages;
  readonly menus: DesktopMenus;
  readonly tray: DesktopTray;
  readonly resources: DesktopResources;
}

declare global {
  interface Window {
    readonly __CASEMENT_DESKTOP__?: CasementDesktop;
  }
}
