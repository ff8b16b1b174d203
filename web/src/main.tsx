// The console's entry: the API base and the window's globals, then the
// application, and the service worker so that the shell works offline.
import { render } from "preact";
import { wendrelApi, wendrelAuth } from "./api/api";
import { resolveApiBase, setApiBase } from "./api/client";
import "./fonts.css";
import "./main.css";
import { loadWendrelData } from "./state/load";
import { registerServiceWorker } from "./sw-register";
import { App } from "./ui/App";

declare global {
  interface Window {
    WENDREL_API?: unknown;
    WENDREL_API_BASE: string;
    wendrelAuth: typeof wendrelAuth;
    wendrelApi: typeof wendrelApi;
    loadWendrelData: typeof loadWendrelData;
  }
}

window.WENDREL_API_BASE = resolveApiBase(window.location, window.WENDREL_API);
setApiBase(window.WENDREL_API_BASE);
window.wendrelAuth = wendrelAuth;
window.wendrelApi = wendrelApi;
window.loadWendrelData = () => loadWendrelData();

const root = document.getElementById("root");
if (root) render(<App />, root);

window.addEventListener("load", () => {
  void registerServiceWorker(navigator, window);
});
