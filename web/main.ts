import { mount } from "svelte";
import App from "./pages/App.svelte";

window.addEventListener("error", (event) => console.error(event.error ?? event.message));
window.addEventListener("unhandledrejection", (event) => console.error(event.reason));

mount(App, { target: document.getElementById("app")! });
