import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { RootSwitch } from './RootSwitch';
import { closeCurrentWindow, currentWindowLabel, shellBridge } from './ports/bridge';
import { createDesktopPorts } from './ports/createPorts';
import './styles/index.css';

const rootElement = document.getElementById('root');
if (!rootElement) throw new Error('PELORINE desktop root was not found');

const bridge = shellBridge();
const ports = createDesktopPorts(bridge);

createRoot(rootElement).render(
  <StrictMode>
    <RootSwitch label={currentWindowLabel(bridge)} ports={ports} closeWindow={() => closeCurrentWindow(bridge)} />
  </StrictMode>,
);
