// The console's entry. Until the application lands it shows the product's
// name, and it installs the service worker so that the shell works offline.
import { render } from "preact";
import "./fonts.css";
import "./main.css";
import { registerServiceWorker } from "./sw-register";

function App() {
  return <h1 class="wordmark">Wendrel</h1>;
}

const root = document.getElementById("root");
if (root) render(<App />, root);

window.addEventListener("load", () => {
  void registerServiceWorker(navigator, window);
});
